#include "triggers/memory_cgroup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "decimal.hpp"

namespace tarnvik::triggers {
namespace {

// Every file read here is a few hundred bytes; v1's memory.stat is the longest, under 2 KiB.
constexpr std::size_t FILE_ROOM = 8192;

// The file's text into `buffer`, or the errno that kept it from being read.
Result<std::string_view> read_small_file(const std::string& path, char (&buffer)[FILE_ROOM]) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error::io("cannot read " + path, errno));
  }
  std::size_t length = 0;
  while (length < FILE_ROOM) {
    const ssize_t got = ::read(fd, buffer + length, FILE_ROOM - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int error = errno;
      (void)::close(fd);
      return std::unexpected(Error::io("cannot read " + path, error));
    }
    if (got == 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  (void)::close(fd);
  return std::string_view(buffer, length);
}

Result<std::string> read_text_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error::io("cannot read " + path, errno));
  }
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  (void)::close(fd);
  return text;
}

// A number as the kernel writes it into a cgroup file: digits and a line break.
std::optional<std::uint64_t> parse_file_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return parse_decimal(text);
}

Error unreadable(const std::string& path, std::string_view text) {
  return Error::io_described("cannot read " + path, "not a number: " + std::string(text));
}

// A file holding one number, or "max" for none.
Result<std::uint64_t> read_number_file(const std::string& path) {
  char buffer[FILE_ROOM];
  TARNVIK_TRY(text, read_small_file(path, buffer));
  if (text->starts_with("max")) {
    return UINT64_MAX;
  }
  const auto value = parse_file_number(*text);
  if (!value) {
    return std::unexpected(unreadable(path, *text));
  }
  return *value;
}

// The value of `key` in a memory.stat text: lines of "key value".
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) {
  std::size_t at = 0;
  while (at < stat.size()) {
    std::size_t end = stat.find('\n', at);
    if (end == std::string_view::npos) {
      end = stat.size();
    }
    const std::string_view line = stat.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return parse_file_number(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// One line of mountinfo: "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup
// rw,memory".
struct Mount {
  std::string root;
  std::string mount_point;
  std::string type;
  std::string super_options;
};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = text.find(separator, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) {
      return parts;
    }
    at = next + 1;
  }
}

// mountinfo writes a blank, a tab, a newline and a backslash in paths as \ and three octal digits.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1];
      const char b = text[i + 2];
      const char c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
  std::vector<Mount> mounts;
  for (const std::string_view line : split(mountinfo, '\n')) {
    const auto fields = split(line, ' ');
    std::size_t dash = 0;
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 3 >= fields.size()) {
      continue;
    }
    const std::string_view type = fields[dash + 1];
    if (type != "cgroup" && type != "cgroup2") {
      continue;
    }
    mounts.push_back({unescaped(fields[3]), unescaped(fields[4]), std::string(type),
                      std::string(fields[dash + 3])});
  }
  return mounts;
}

bool has_token(std::string_view list, std::string_view token) {
  for (const std::string_view item : split(list, ',')) {
    if (item == token) {
      return true;
    }
  }
  return false;
}

// The directory of `cgroup_path` under a mount of its hierarchy, as the JDK computes it: below
// the mount point by what the path adds to the mount's root. A path outside the mount's root
// is a cgroup namespace's view (a container's own cgroup, mounted as its root): the mount
// point itself.
std::string cgroup_directory(const Mount& mount, std::string_view cgroup_path) {
  std::string directory = mount.mount_point;
  if (mount.root == "/") {
    if (cgroup_path != "/") {
      directory += cgroup_path;
    }
  } else if (cgroup_path.starts_with(mount.root) &&
             (cgroup_path.size() == mount.root.size() || cgroup_path[mount.root.size()] == '/')) {
    directory += cgroup_path.substr(mount.root.size());
  }
  return directory;
}

std::string parent_of(const std::string& directory) {
  const std::size_t slash = directory.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : directory.substr(0, slash);
}

// The directory at or above `directory`, no higher than the mount point, with the lowest limit;
// the process's own when none has one.
std::string limiting_directory(CgroupVersion version, const std::string& directory,
                               const std::string& mount_point) {
  std::string lowest_at = directory;
  std::uint64_t lowest = UINT64_MAX;
  std::string at = directory;
  for (;;) {
    if (const auto limit = read_cgroup_limit(version, at); limit && *limit < lowest) {
      lowest = *limit;
      lowest_at = at;
    }
    if (at.size() <= mount_point.size() || at == "/") {
      return lowest_at;
    }
    at = parent_of(at);
  }
}

}  // namespace

Result<std::uint64_t> read_cgroup_limit(CgroupVersion version, const std::string& directory) {
  if (version == CgroupVersion::V1) {
    TARNVIK_TRY(limit, read_number_file(directory + "/memory.limit_in_bytes"));
    // v1 writes "none" as LLONG_MAX rounded down to a page.
    return *limit >= (static_cast<std::uint64_t>(INT64_MAX) & ~std::uint64_t{0xFFFF}) ? UINT64_MAX
                                                                                      : *limit;
  }
  TARNVIK_TRY(max, read_number_file(directory + "/memory.max"));
  // memory.high throttles and reclaims past it, long before the kernel kills; absent (an older
  // kernel) it limits nothing.
  const auto high = read_number_file(directory + "/memory.high");
  return high ? std::min(*max, *high) : *max;
}

CgroupSearch find_memory_cgroup(const std::string& root) {
  const auto cgroups = read_text_file(root + "/proc/self/cgroup");
  if (!cgroups) {
    return {std::nullopt, "/proc/self/cgroup cannot be read"};
  }
  const auto mountinfo = read_text_file(root + "/proc/self/mountinfo");
  if (!mountinfo) {
    return {std::nullopt, "/proc/self/mountinfo cannot be read"};
  }
  const std::vector<Mount> mounts = cgroup_mounts(*mountinfo);
  std::optional<std::string> v1_path;
  std::optional<std::string> v2_path;
  for (const std::string_view line : split(*cgroups, '\n')) {
    // "4:memory:/kubepods/pod1" (v1) or "0::/kubepods/pod1" (v2); the path may hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      v2_path = std::string(path);
    } else if (has_token(controllers, "memory")) {
      v1_path = std::string(path);
    }
  }
  if (v1_path) {
    for (const Mount& mount : mounts) {
      if (mount.type == "cgroup" && has_token(mount.super_options, "memory")) {
        MemoryCgroup found{CgroupVersion::V1, root + cgroup_directory(mount, *v1_path), {}};
        found.limiting_directory =
            limiting_directory(CgroupVersion::V1, found.directory, root + mount.mount_point);
        return {std::move(found), {}};
      }
    }
    return {std::nullopt, "the memory controller's cgroup v1 hierarchy is not mounted"};
  }
  if (v2_path) {
    for (const Mount& mount : mounts) {
      if (mount.type != "cgroup2") {
        continue;
      }
      MemoryCgroup found{CgroupVersion::V2, root + cgroup_directory(mount, *v2_path), {}};
      // A cgroup with memory.current is one the memory controller accounts.
      if (::access((found.directory + "/memory.current").c_str(), F_OK) != 0) {
        return {std::nullopt, "the memory controller does not account the cgroup " +
                                  found.directory.substr(root.size())};
      }
      found.limiting_directory =
          limiting_directory(CgroupVersion::V2, found.directory, root + mount.mount_point);
      return {std::move(found), {}};
    }
    return {std::nullopt, "no cgroup v2 hierarchy is mounted"};
  }
  return {std::nullopt, "the process is in no memory cgroup"};
}

Result<std::uint64_t> read_cgroup_usage(const MemoryCgroup& cgroup) {
  return read_number_file(cgroup.limiting_directory + (cgroup.version == CgroupVersion::V1
                                                           ? "/memory.usage_in_bytes"
                                                           : "/memory.current"));
}

Result<std::uint64_t> read_file_cache(const MemoryCgroup& cgroup) {
  const bool v1 = cgroup.version == CgroupVersion::V1;
  char buffer[FILE_ROOM];
  const std::string stat_path = cgroup.limiting_directory + "/memory.stat";
  TARNVIK_TRY(stat, read_small_file(stat_path, buffer));
  const auto inactive = stat_value(*stat, v1 ? "total_inactive_file" : "inactive_file");
  if (!inactive) {
    return std::unexpected(Error::io_described("cannot read " + stat_path,
                                               v1 ? "no total_inactive_file" : "no inactive_file"));
  }
  // Active file pages too: a file read twice is active, and the kernel still drops it, after
  // aging it to the inactive list, before it kills anyone.
  const auto active = stat_value(*stat, v1 ? "total_active_file" : "active_file");
  return *inactive + active.value_or(0);
}

Result<std::uint64_t> read_limit(const MemoryCgroup& cgroup) {
  return read_cgroup_limit(cgroup.version, cgroup.limiting_directory);
}

Result<ContainerMemory> read_container_memory(const MemoryCgroup& cgroup) {
  TARNVIK_TRY(limit, read_limit(cgroup));
  TARNVIK_TRY(usage, read_cgroup_usage(cgroup));
  TARNVIK_TRY(file_cache, read_file_cache(cgroup));
  return ContainerMemory{*usage, *file_cache, *limit};
}

std::uint64_t machine_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::string cgroup_text(const MemoryCgroup& cgroup) {
  return std::string(cgroup.version == CgroupVersion::V1 ? "cgroup v1 " : "cgroup v2 ") +
         cgroup.limiting_directory;
}

}  // namespace tarnvik::triggers
