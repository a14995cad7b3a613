/*
 * Checks that whatOf returns the message of a standard exception, and no value for a thrown int or
 * a null exception pointer.
 */
#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace bv {
namespace {

TEST(WhatOf, TheMessageOfAStandardExceptionAndNothingElse) {
  EXPECT_EQ(whatOf(std::make_exception_ptr(std::runtime_error("disk gone"))), "disk gone");
  EXPECT_EQ(whatOf(std::make_exception_ptr(std::bad_alloc())), "std::bad_alloc");
  EXPECT_EQ(whatOf(std::make_exception_ptr(42)), std::nullopt);
  EXPECT_EQ(whatOf(nullptr), std::nullopt);
}

}  // namespace
}  // namespace bv
