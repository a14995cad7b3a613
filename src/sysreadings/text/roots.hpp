#pragma once
// The four filesystem roots that every kernel or system file is read under.
// Each comes from its environment variable when set and not empty, else from
// the default, and is looked up afresh at every use so that a test (or an
// operator's container setup) can point them anywhere.

#include <string>
#include <string_view>

namespace bv::sys {

enum class Root { Proc, Sys, Etc, Dev };

// The root directory itself, unchanged: "$HOST_PROC" or "/proc", etc.
std::string rootDir(Root root);

// root + "/" + relative, lexically normalised.
std::string hostPath(Root root, std::string_view relative);

// Lexical clean-up: repeated separators collapsed, "." dropped, ".." resolved
// against the preceding element, no trailing separator ("" becomes ".").
std::string normalizePath(std::string_view path);

}  // namespace bv::sys
