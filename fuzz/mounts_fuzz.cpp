// Mount table lines of both formats, and the whole reading (device
// resolution included) with the input as 1/mountinfo or 1/mounts.

#include "fuzz_support.hpp"
#include "sysreadings/disks/mounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  if (size == 0) return 0;
  std::string_view text = fuzz::asText(data + 1, size - 1);
  for (const std::string& line : fuzz::asLines(text)) {
    auto parsed = sys::parseMountinfoLine(line, "/proc/1/mountinfo");
    if (!parsed) {
      fuzz::require(parsed.error().message.starts_with("found invalid mountinfo line in file "),
                    "the one mountinfo error");
    }
    sys::parseMountsLine(line);
  }

  // Files are slow to write; a quarter of the inputs take that road. The
  // first byte chooses the file, and whether a /dev/root link exists.
  if (size % 4 != 0) return 0;
  const fuzz::FuzzRoots& roots = fuzz::FuzzRoots::instance();
  roots.remove("proc/1");
  roots.remove("sys/dev");
  roots.write((data[0] & 1) ? "proc/1/mountinfo" : "proc/1/mounts", text);
  if (data[0] & 2) {
    roots.write("sys/dev/block/.keep", "");
    std::error_code ignored;
    std::filesystem::create_symlink("../../devices/x/sda1", roots.dir() + "/sys/dev/block/8:1",
                                    ignored);
  }
  auto table = sys::ReadMountTable();
  if (table) {
    fuzz::require(table->size() <= fuzz::asLines(text).size(), "at most one entry per line");
  }
  return 0;
}
