// The daemon's exposure, against the real binary: where it listens by
// default, what the token keeps out, which files a deletion can reach, and
// how much a request may carry.
#include "daemon_harness.hpp"

#include <poll.h>
#include <sys/un.h>

#include <filesystem>

namespace faitra_e2e {
namespace {

TEST(DaemonExposure, ListensOnLoopbackOnlyByDefault) {
  FAITRA_E2E_TMPFS(fs, 16UL << 20);
  daemon_process d({"--root", fs.path(), "--no-auto-cleanup"}, daemon_process::transport::default_listen);
  if (!d.wait_ready()) {
    if (d.log_has("cannot listen")) GTEST_SKIP() << "the default port is taken here: " << d.log();
    FAIL() << "the daemon did not start";
  }
  // The daemon's socket inodes, then the listening ("0A") addresses among
  // them, in the kernel's hex: 127.0.0.1 port 8470, nothing on IPv6.
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid()) + "/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(fd, ignored);
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const auto& [table, expected] : {std::pair{"tcp", std::vector<std::string>{"0100007F:2116"}}, {"tcp6", {}}}) {
    std::istringstream lines(read_text(std::string("/proc/net/") + table));
    std::vector<std::string> listening;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string slot, local, remote, state, skip, inode;
      f >> slot >> local >> remote >> state >> skip >> skip >> skip >> skip >> skip >> inode;
      if (state == "0A" && inodes.count(inode) != 0) listening.push_back(local);
    }
    EXPECT_EQ(listening, expected) << table;
  }
  EXPECT_EQ(d.stop(), 0);
}

class DaemonSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!_fs.mounted()) GTEST_SKIP() << _fs.reason();
    ASSERT_EQ(::mkdir(watched("").c_str(), 0755), 0);
    for (unsigned long n : {1UL, 2UL}) write_capture(watched("cap" + std::to_string(n) + ".pcap"), 4096, attributes(n));
  }
  std::string watched(const std::string& name) const { return _fs.file("caps/" + name); }
  std::unique_ptr<daemon_process> start(std::vector<std::string> extra = {}, const std::string& token = "") {
    extra.insert(extra.begin(), {"--root", _fs.path(), "--watch", watched(""), "--no-auto-cleanup",
                                 "--reconcile-interval", "0"});
    auto d = std::make_unique<daemon_process>(extra);
    EXPECT_TRUE(d->wait_ready(token));
    return d;
  }
  // Waits for any deletion on its way: the reconcile runs behind the events
  // of files already removed.
  static void settle(daemon_process& d, const std::string& token = "") {
    EXPECT_EQ(d.request("POST", "/v1/reconcile", "", bearer(token)).status, 200);
  }

  faitra_test::tmpfs_mount _fs{16UL << 20};
  faitra_test::temp_dir _outside{"faitra-e2e-outside"};
};

TEST_F(DaemonSecurity, NoRequestWithoutTheRightTokenChangesOrShowsAnything) {
  const std::string token_file = _outside.file("token");
  write_text(token_file, "s3cret-token\n", 0600);
  auto d = start({"--token-file", token_file}, "s3cret-token");
  const auto before = d->catalogue("s3cret-token");
  ASSERT_EQ(before.size(), 2U);
  // Forms a careless check would let through: another scheme, the scheme
  // alone, a prefix or extension of the token, the token elsewhere.
  const httplib::Headers wrong[] = {{},
                                    {{"Authorization", "Basic s3cret-token"}},
                                    {{"Authorization", "Bearer"}},
                                    {{"Authorization", "Bearer "}},
                                    {{"Authorization", "s3cret-token"}},
                                    {{"Authorization", "Bearer s3cret-token-and-more"}},
                                    {{"Authorization", "Bearer s3cret"}},
                                    {{"X-Token", "s3cret-token"}}};
  const std::tuple<const char*, std::string, std::string> requests[] = {
      {"DELETE", "/v1/captures?path=" + watched("cap1.pcap"), ""},
      {"DELETE", "/v1/captures?all=true&token=s3cret-token", ""},
      {"POST", "/v1/cleanup/age", std::string(70 * 1024, ' ')},  // refused before its size is looked at
      {"PUT", "/v1/cleanup/metadata/automatic", R"({"enabled": false})"}, {"GET", "/metrics", ""},
      {"GET", "/v1/captures", ""}};
  for (const auto& headers : wrong) {
    for (const auto& [method, target, body] : requests) {
      EXPECT_EQ(d->request(method, target, body, headers).status, 401)
          << method << " " << target << " with " << (headers.empty() ? "no header" : headers.begin()->second);
    }
  }
  settle(*d, "s3cret-token");
  EXPECT_EQ(d->catalogue("s3cret-token"), before);
  EXPECT_TRUE(d->request("GET", "/v1/status", "", bearer("s3cret-token")).json["automatic_metadata_cleanup"].GetBool());
  // The client sends the token from the same file, and fails without it.
  EXPECT_EQ(run({"ls", "--listen", d->listen(), "--token-file", token_file}).status, 0);
  EXPECT_EQ(run({"ls", "--listen", d->listen()}).status, 1);
  EXPECT_EQ(d->stop(), 0);
}

// Sends `head` and `body` on a fresh connection without finishing the body;
// returns the answer up to the end of its headers (empty if none came).
std::string answer_to_unfinished_request(const daemon_process& d, const std::string& head, const std::string& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", d.socket_path().c_str());
  std::string answer, out = head + body;
  size_t sent = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    wait_until([&] {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 100);
      if ((p.revents & POLLOUT) != 0 && sent < out.size()) {
        sent += static_cast<size_t>(std::max(0L, ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL)));
      }
      char buffer[4096];
      const ssize_t n = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
      if (n == 0) return true;
      if (n > 0) answer.append(buffer, static_cast<size_t>(n));
      return answer.find("\r\n\r\n") != std::string::npos;
    }, 60s);
  }
  ::close(fd);
  return answer;
}

TEST_F(DaemonSecurity, NothingOutsideTheCatalogueCanBeDeletedAndOversizedRequestsAreRefusedAtOnce) {
  const std::string victim = _outside.file("victim.pcap"), beside = _fs.file("beside.pcap");
  const std::string notes = watched("notes.txt"), link = watched("escape.pcap");
  write_capture(victim, 4096, attributes(3));
  write_capture(beside, 4096, attributes(4));  // under the root, beside the watched directory
  write_text(notes, "not a capture");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(_outside.path().c_str(), watched("outdir").c_str()), 0);
  auto d = start();
  const auto before = d->catalogue();
  std::string up_to_root = watched("");  // "/.." up to "/", then down to the target
  for (char c : watched("")) up_to_root += c == '/' ? "/.." : "";
  for (const std::string& path : {victim, beside, notes, watched("outdir/victim.pcap"), watched("../beside.pcap"),
                                  up_to_root + victim, watched("./cap1.pcap"), watched("cap1.pcap/"),
                                  watched("cap1.pcap") + '\0', watched("").substr(0, watched("").size() - 1)}) {
    const int refused = path.find('\0') == std::string::npos ? 404 : 400;  // a NUL byte is refused outright
    EXPECT_EQ(d->request("DELETE", "/v1/captures?path=" + httplib::detail::encode_query_param(path)).status, refused)
        << path;
  }
  for (const std::string& target : {"/v1/captures?path=" + watched(std::string(16 * 1024, 'a')),
                                    "/v1/captures?start=" + std::string(20000, '1') + "&end=9"}) {
    const int status = d->request("DELETE", target).status;
    EXPECT_TRUE(status >= 400 && status < 500) << status;
  }
  // Bodies over the limit, announced or chunked without end: answered without
  // the daemon waiting for (and holding) the rest.
  const std::string body = R"({"mode": "files", "cutoff": 99999})";
  const std::string post = "POST /v1/cleanup/age HTTP/1.1\r\nHost: x\r\n";
  const int big = d->request("POST", "/v1/cleanup/age", body + std::string(2UL << 20, ' ')).status;
  EXPECT_TRUE(big == 413 || big == 0) << big;  // 0: reset while still sending
  EXPECT_TRUE(answer_to_unfinished_request(*d, post + "Content-Length: 1073741824\r\n\r\n", body)
                  .starts_with("HTTP/1.1 413"));
  std::string chunks;
  for (int i = 0; i < 64; ++i) chunks += "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
  EXPECT_TRUE(answer_to_unfinished_request(*d, post + "Transfer-Encoding: chunked\r\n\r\n", chunks)
                  .starts_with("HTTP/1.1 411"));
  settle(*d);
  EXPECT_EQ(d->catalogue(), before);
  // A catalogued link is deleted as a link: its target stays.
  EXPECT_EQ(d->request("DELETE", "/v1/captures?all=true").status, 200);
  EXPECT_TRUE(wait_until([&] { return d->catalogue().empty(); }));
  settle(*d);
  EXPECT_FALSE(exists(watched("cap1.pcap")));
  EXPECT_EQ(read_text(victim).size(), 4096U);
  for (const std::string& path : {beside, notes, _outside.path()}) EXPECT_TRUE(exists(path)) << path;
  EXPECT_EQ(d->stop(), 0);
}

}  // namespace
}  // namespace faitra_e2e
