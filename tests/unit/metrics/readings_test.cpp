/*
 * Feeds hand-written mount tables through listedFilesystems and compares what is left. Two things
 * drop a row besides its filesystem type: a later mount on the same point, and a mount point that
 * the filter excludes.
 */
#include "metrics/readings.hpp"

#include <gtest/gtest.h>

#include "common/conf.hpp"

namespace bv::metrics {
namespace {

TEST(ListedFilesystems, PseudoFilesystemsOutAndTheTopMountOfAPointKept) {
  const std::vector<sys::MountEntry> table = {
      {"/dev/sda1", "/", "ext4"},
      {"proc", "/proc", "proc"},
      {"tmpfs", "/run", "tmpfs"},
      {"/dev/sdb1", "/data", "ext4"},
      {"/dev/sdc1", "/srv", "xfs"},
      {"/dev/sdd1", "/data", "btrfs"},  // mounted over the first /data
  };
  // The surviving /data row is the later one, btrfs from sdd1, and it stands at its own place in
  // the table, after /srv. The comparison is of whole vectors, so order counts too.
  const std::vector<sys::MountEntry> listed = {
      {"/dev/sda1", "/", "ext4"},
      {"/dev/sdc1", "/srv", "xfs"},
      {"/dev/sdd1", "/data", "btrfs"},
  };
  EXPECT_EQ(listedFilesystems(table, MountPointFilter{}), listed);
}

// Bind mounts that `ip netns` and container runtimes make, and the usual
// pseudo places, whatever their type says.
TEST(ListedFilesystems, TheDefaultPatternLeavesOutMountPointsNotFilesystems) {
  auto filter = MountPointFilter::compile(kDefaultMetricsMountPointsExclude);
  ASSERT_TRUE(filter.ok()) << filter.error().message;
  // The second row is ext4 on a device that is listed already, so only its mount point can put it
  // out. The last five rows are near misses that must stay: /devices merely begins like /dev,
  // /srv/dev and /data/run/netns hold an excluded path further in, and /var/lib/docker is the
  // parent of excluded mounts.
  const std::vector<sys::MountEntry> table = {
      {"/dev/sda1", "/", "ext4"},
      {"/dev/sda1", "/run/netns", "ext4"},
      {"nsfs", "/run/netns/lab", "nsfs"},
      {"nsfs", "/run/docker/netns/1a2b", "nsfs"},
      {"ramfs", "/run/credentials/getty@tty1.service", "ramfs"},
      {"devpts", "/dev/pts", "devpts"},
      {"mqueue", "/dev/mqueue", "mqueue"},
      {"binfmt_misc", "/proc/sys/fs/binfmt_misc", "binfmt_misc"},
      {"bpf", "/sys/fs/bpf", "bpf"},
      {"overlay", "/var/lib/docker/overlay2/0f/merged", "overlay"},
      {"overlay", "/var/lib/containers/storage/overlay/1/merged", "overlay"},
      {"/dev/sdb1", "/srv/dev", "xfs"},
      {"/dev/sdc1", "/devices", "ext4"},
      {"/dev/sdd1", "/var/lib/docker", "ext4"},
      {"/dev/sde1", "/run/media/usb", "vfat"},
      {"/dev/sdf1", "/data/run/netns", "ext4"},
  };
  std::vector<std::string> listed;
  for (const sys::MountEntry& entry : listedFilesystems(table, *filter)) {
    listed.push_back(entry.mountPoint);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"/", "/srv/dev", "/devices", "/var/lib/docker",
                                              "/run/media/usb", "/data/run/netns"}));
}

}  // namespace
}  // namespace bv::metrics
