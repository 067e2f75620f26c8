// Cpus.cpp -- the affinity mask and the control groups' CPU quota.
#include "Cpus.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace veskhost {
namespace {

bool ReadFirstLine(const std::string &path, std::string *line) {
    std::ifstream in(path);
    return in && std::getline(in, *line);
}

// ceil(quota / period) for positive numbers, else 0 (no limit).
unsigned QuotaCpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0)
        return 0;
    long long n = (quota + period - 1) / period;
    return n > 0 && n < 1 << 20 ? static_cast<unsigned>(n) : 0;
}

// The smaller nonzero limit.
unsigned Tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : (a < b ? a : b); }

// The group path and its ancestors, deepest first ("/a/b", "/a", "").
std::vector<std::string> GroupAndAncestors(std::string path) {
    std::vector<std::string> out;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    for (;;) {
        out.push_back(path);
        if (path.empty())
            break;
        path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    }
    return out;
}

// cgroup v2: "cpu.max" holds "QUOTA PERIOD" or "max PERIOD".
unsigned V2Limit(const std::string &dir) {
    std::string line;
    if (!ReadFirstLine(dir + "/cpu.max", &line))
        return 0;
    std::istringstream fields(line);
    std::string quota;
    long long period = 0;
    if (!(fields >> quota >> period) || quota == "max")
        return 0;
    return QuotaCpus(std::atoll(quota.c_str()), period);
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
unsigned V1Limit(const std::string &dir) {
    std::string quota, period;
    if (!ReadFirstLine(dir + "/cpu.cfs_quota_us", &quota) || !ReadFirstLine(dir + "/cpu.cfs_period_us", &period))
        return 0;
    return QuotaCpus(std::atoll(quota.c_str()), std::atoll(period.c_str()));
}

unsigned AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<unsigned>(n);
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

unsigned cgroupCpuQuota(const std::string &procSelfCgroup, const std::string &cgroupRoot) {
    unsigned limit = 0;
    std::istringstream lines(procSelfCgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
        size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            for (const std::string &group : GroupAndAncestors(path)) {
                limit = Tighter(limit, V2Limit(cgroupRoot + group));
                // cgroup v2 mounted beside v1 (hybrid layout).
                limit = Tighter(limit, V2Limit(cgroupRoot + "/unified" + group));
            }
            continue;
        }
        bool cpu = false;
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ','))
            cpu |= name == "cpu";
        if (!cpu)
            continue;
        // The v1 hierarchy is mounted under the controllers' names, often
        // also as "cpu" alone.
        for (const std::string &mount : {controllers, std::string("cpu")})
            for (const std::string &group : GroupAndAncestors(path))
                limit = Tighter(limit, V1Limit(cgroupRoot + "/" + mount + group));
    }
    return limit;
}

unsigned usableCpus() {
    unsigned n = AffinityCpus();
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    unsigned quota = cgroupCpuQuota(text.str(), "/sys/fs/cgroup");
    if (quota != 0 && quota < n)
        n = quota;
    return n > 0 ? n : 1;
}

}  // namespace veskhost
