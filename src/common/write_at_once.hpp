#pragma once
// Writing to a descriptor only as far as it takes the text without waiting,
// without setting O_NONBLOCK on it: standard output is shared with the
// parent (a terminal, a shell's pipe), and the flag would change the
// parent's file too. How far that can be known depends on what the
// descriptor is, so it is asked once and kept.

#include <cstddef>
#include <string_view>

namespace bv {

enum class OutputKind {
  // Regular files, block devices, and character devices that are not
  // terminals (/dev/null): a write never waits for long.
  kFile,
  // A pipe or FIFO: a zero-timeout poll that finds it writable promises
  // room for a write of up to PIPE_BUF bytes. A longer text must wait.
  kPipe,
  // A socket (a journal stream): send() takes a per-call flag that does
  // not wait, and may take part of the text.
  kSocket,
  // A terminal: its reader may have stopped it (flow control), and a
  // writable poll promises room for one byte only, so nothing is known to
  // go at once.
  kTerminal,
};

// What `fd` is; kFile when that cannot be told.
OutputKind outputKindOf(int fd);

// Writes of `text` what `fd` takes at once and returns how many bytes are
// done with: written, or given up because the descriptor failed (there is
// nowhere left to report that). Fewer than text.size() means the rest
// would have to wait; 0 when nothing was written.
std::size_t writeAtOnce(int fd, OutputKind kind, std::string_view text);

// Writes all of `text`, waiting as long as it takes, also where `fd` has
// been made non-blocking by whoever shares it; gives up on a failure.
void writeAll(int fd, std::string_view text);

}  // namespace bv
