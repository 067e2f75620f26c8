/*
 * Cpus.h -- how many processors this process may keep busy.
 *
 * The count is the smallest of: the processors in the process's affinity
 * mask (sched_getaffinity; taskset, cpusets), and the CPU quota of its
 * control group and of every group above it (cgroup v2 "cpu.max", cgroup
 * v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us"), rounded up. A quota of
 * 1.5 CPUs counts as 2; no quota ("max", -1) does not limit. Never below 1.
 */
#ifndef VESKHOST_CPUS_H
#define VESKHOST_CPUS_H

#include <string>

namespace veskhost {

/* The number of processors the calling process may run on, at least 1. */
unsigned usableCpus();

/* The CPU quota, in whole processors rounded up, that the control groups
 * named by procSelfCgroup (the text of /proc/self/cgroup) impose under the
 * cgroup file system mounted at cgroupRoot (normally /sys/fs/cgroup); 0
 * when none limits. */
unsigned cgroupCpuQuota(const std::string &procSelfCgroup, const std::string &cgroupRoot);

}  // namespace veskhost

#endif
