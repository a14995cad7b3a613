// What a descriptor takes without waiting, on real pipes, sockets, files and
// terminals: never a wait, never more than was taken.

#include "common/write_at_once.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "unit/common/channels.hpp"

namespace bv {
namespace {

using testsupport::Channel;
using testsupport::ChannelKind;
using testsupport::nameOf;

TEST(OutputKindOf, TellsWhatADescriptorIs) {
  const std::pair<ChannelKind, OutputKind> cases[] = {
      {ChannelKind::kPipe, OutputKind::kPipe},
      {ChannelKind::kSocket, OutputKind::kSocket},
      {ChannelKind::kFile, OutputKind::kFile},
      {ChannelKind::kTerminal, OutputKind::kTerminal},
  };
  for (const auto& [channelKind, outputKind] : cases) {
    Channel channel(channelKind);
    EXPECT_EQ(outputKindOf(channel.writeEnd()), outputKind) << nameOf(channelKind);
  }
  // /dev/null is a character device, as a terminal is, yet it must be classed with files: being a
  // character device is not enough to count as a terminal.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(outputKindOf(null), OutputKind::kFile);
  ::close(null);
}

TEST(WriteAtOnce, TakesWhatGoesWithoutWaitingAndNoMore) {
  // The pipe limit is met from both sides: PIPE_BUF bytes go in whole, while one byte more is
  // refused entirely with 0 rather than cut. For a terminal 0 is expected although full is false.
  struct Case {
    const char* what;
    ChannelKind kind;
    bool full;
    size_t size;
    size_t taken;  // SIZE_MAX: some, not all
  } cases[] = {
      {"a line into an empty pipe", ChannelKind::kPipe, false, 100, 100},
      {"PIPE_BUF bytes into an empty pipe", ChannelKind::kPipe, false, PIPE_BUF, PIPE_BUF},
      {"more than PIPE_BUF bytes", ChannelKind::kPipe, false, PIPE_BUF + 1, 0},
      {"a line into a full pipe", ChannelKind::kPipe, true, 100, 0},
      {"a line into a socket", ChannelKind::kSocket, false, 100, 100},
      {"a line into a full socket", ChannelKind::kSocket, true, 100, 0},
      {"more than a socket holds", ChannelKind::kSocket, false, 1024 * 1024, SIZE_MAX},
      {"a line into a file", ChannelKind::kFile, false, 100, 100},
      {"a line to a terminal", ChannelKind::kTerminal, false, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Channel channel(c.kind);
    // The filler has to be counted, because it leaves the channel ahead of the text under test.
    const size_t filled = c.full ? channel.fill() : 0;
    const std::string text(c.size, 'x');
    const size_t taken = writeAtOnce(channel.writeEnd(), outputKindOf(channel.writeEnd()), text);
    // How much a socket buffer holds differs between systems, so only a partial write is asserted:
    // more than 0 and less than the 1 MiB offered.
    if (c.taken == SIZE_MAX) {
      EXPECT_GT(taken, 0u);
      EXPECT_LT(taken, text.size());
    } else {
      EXPECT_EQ(taken, c.taken);
    }
    // The reported count must match what really arrived: the filler dots first, then exactly the
    // first taken bytes of the text.
    EXPECT_EQ(channel.read(filled + taken, std::chrono::seconds(5)),
              std::string(filled, '.') + text.substr(0, taken));
    // Catches bytes that were written but not reported.
    EXPECT_EQ(channel.available(), "");
  }
}

TEST(WriteAtOnce, ABrokenSocketIsGivenUpOn) {
  Channel channel(ChannelKind::kSocket);
  ::shutdown(channel.readEnd(), SHUT_RDWR);
  // 5 is the full length of "line\n": text for a broken socket counts as taken, so no remainder is
  // left to try again.
  EXPECT_EQ(writeAtOnce(channel.writeEnd(), OutputKind::kSocket, "line\n"), 5u);
}

// A descriptor made non-blocking by whoever shares it: writeAll waits for
// the reader, and all of a text far larger than the buffer arrives.
TEST(WriteAll, WaitsForRoomWhereTheDescriptorIsNonBlocking) {
  for (ChannelKind kind : {ChannelKind::kPipe, ChannelKind::kSocket}) {
    SCOPED_TRACE(nameOf(kind));
    Channel channel(kind);
    channel.makeNonBlocking();
    std::string text;
    for (int i = 0; text.size() < 1024 * 1024; ++i) text += std::to_string(i) + "\n";
    // Draining must start before writeAll, which would otherwise wait for room that nobody makes.
    testsupport::Drainer drainer(channel.readEnd());
    writeAll(channel.writeEnd(), text);
    // Closing comes before finish so that the drainer can meet the end of the stream.
    channel.closeWriteEnd();
    drainer.finish();
    // EXPECT_TRUE with the two sizes keeps a failure from printing a megabyte of text.
    EXPECT_TRUE(drainer.text() == text) << drainer.text().size() << " of " << text.size();
  }
}

}  // namespace
}  // namespace bv
