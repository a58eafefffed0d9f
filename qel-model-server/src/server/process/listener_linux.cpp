/*
 * Answers whether a process owns a listening socket by joining two views under /proc: the TCP
 * tables give the inodes listening on the port, and the links in the process's fd folder name the
 * inodes it holds. One inode found in both is enough for true. The answer is a snapshot, as
 * sockets may open or close between the reads.
 */
#include "qel-model-server/src/server/process/listener.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qel::model_server {

namespace {

// The inodes of the TCP sockets in the listening state on `port`, from one of /proc/net/tcp and
// /proc/net/tcp6; false when the table cannot be read.
bool add_listening_inodes(const char* table, uint16_t port, std::set<unsigned long>& inodes) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The part after the last colon is the port in hexadecimal: "0100007F:1F90" gives 0x1F90,
    // which is 8080.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    inodes.insert(inode);
  }
  return true;
}

}  // namespace

std::optional<bool> process_listens_on(pid_t pid, uint16_t port) {
  std::set<unsigned long> inodes;
  const bool v4 = add_listening_inodes("/proc/net/tcp", port, inodes);
  const bool v6 = add_listening_inodes("/proc/net/tcp6", port, inodes);
  // One readable table is enough, so a system without IPv6 still gets an answer.
  if (!v4 && !v6) return std::nullopt;
  // With no listener on the port, false is returned without looking at `pid`.
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (!dir) return std::nullopt;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fds + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    // A socket's link reads like "socket:[48213]"; links to files and pipes fail the pattern.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace qel::model_server
