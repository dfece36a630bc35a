// The daemon's exposure, against the real binary: where it listens by
// default, which requests the token keeps out, which files a deletion
// request can reach, and how much a request may carry.
#include "daemon_harness.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/un.h>

#include <cstdio>
#include <sstream>

namespace {

using faitra_e2e::daemon_process;
using faitra_e2e::reply;
using faitra_test::write_capture;
using namespace std::chrono_literals;

constexpr unsigned long MiB = 1024 * 1024;

// The inodes of the sockets `pid` holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char target[128] = {};
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (text.rfind("socket:[", 0) == 0) out.insert(text.substr(8, text.size() - 9));
  }
  ::closedir(d);
  return out;
}

// The local addresses ("ADDR:PORT" in /proc hex) of the listening sockets
// among `inodes`, from /proc/net/<table>.
std::vector<std::string> listening_addresses(const std::string& table, const std::set<std::string>& inodes) {
  std::vector<std::string> out;
  std::istringstream lines(faitra_e2e::read_text("/proc/net/" + table));
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.count(inode) != 0) out.push_back(local);
  }
  return out;
}

TEST(DaemonExposureTest, ListensOnLoopbackOnlyByDefault) {
  FAITRA_E2E_TMPFS(fs, 16 * MiB);
  daemon_process d({"--root", fs.path(), "--no-auto-cleanup"}, daemon_process::transport::default_listen);
  if (!d.wait_ready()) {
    if (d.log_has("cannot listen")) GTEST_SKIP() << "the default port is taken on this machine: " << d.log();
    FAIL() << "the daemon did not start";
  }
  const std::set<std::string> inodes = socket_inodes(d.pid());
  const std::vector<std::string> v4 = listening_addresses("tcp", inodes);
  const std::vector<std::string> v6 = listening_addresses("tcp6", inodes);
  // 127.0.0.1 port 8470, in the kernel's little-endian hex; nothing on IPv6
  // (where a wildcard would also reach other hosts).
  EXPECT_EQ(v4, std::vector<std::string>{"0100007F:2116"});
  EXPECT_TRUE(v6.empty()) << v6.front();
  EXPECT_EQ(d.stop(), 0);
}

class DaemonSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!_fs.mounted()) GTEST_SKIP() << _fs.reason();
    ASSERT_EQ(::mkdir(watched("").c_str(), 0755), 0);
    write_capture(watched("cap1.pcap"), 4096, faitra_e2e::attributes(1));
    write_capture(watched("cap2.pcap"), 4096, faitra_e2e::attributes(2));
  }

  std::string watched(const std::string& name) const { return _fs.file("caps/" + name); }

  std::unique_ptr<daemon_process> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--root", _fs.path(), "--watch", watched(""), "--no-auto-cleanup",
                                     "--reconcile-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<daemon_process>(args);
    return d;
  }

  // Waits for any deletion on its way: the reconcile runs behind the
  // events of files already removed, and the delete queue drains.
  static void settle(daemon_process& d, const std::string& token = "") {
    EXPECT_EQ(d.request("POST", "/v1/reconcile", "", token).status, 200);
    if (token.empty()) {
      EXPECT_TRUE(faitra_test::wait_until([&] { return d.metric("faitra_delete_queue") == 0; }));
    }
  }

  faitra_test::tmpfs_mount _fs{16 * MiB};
  faitra_test::temp_dir _outside{"faitra-e2e-outside"};
};

TEST_F(DaemonSecurityTest, NoRequestWithoutTheRightTokenChangesAnything) {
  const std::string token_file = _outside.file("token");
  faitra_e2e::write_text(token_file, "s3cret-token\n", 0600);
  auto d = start({"--token-file", token_file});
  ASSERT_TRUE(d->wait_ready("s3cret-token"));
  const auto before = d->catalogue("s3cret-token");
  ASSERT_EQ(before.size(), 2U);

  // Forms a careless check would let through: another scheme, the scheme
  // alone, a prefix or extension of the token, the token elsewhere.
  const std::vector<httplib::Headers> wrong = {
      {},
      {{"Authorization", "Basic s3cret-token"}},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer "}},
      {{"Authorization", "s3cret-token"}},
      {{"Authorization", "Bearer s3cret-token-and-more"}},
      {{"Authorization", "Bearer s3cret"}},
      {{"X-Token", "s3cret-token"}},
  };
  for (const httplib::Headers& headers : wrong) {
    SCOPED_TRACE(headers.empty() ? "no header" : headers.begin()->first + ": " + headers.begin()->second);
    for (const std::string& target :
         {"/v1/captures?path=" + watched("cap1.pcap"), std::string("/v1/captures?all=true"),
          "/v1/captures?path=" + watched("cap1.pcap") + "&token=s3cret-token"}) {
      const reply r = d->request_with("DELETE", target, headers);
      EXPECT_EQ(r.status, 401) << target << " " << r.body;
    }
    EXPECT_EQ(d->request_with("POST", "/v1/cleanup/age", headers, R"({"mode": "files", "cutoff": 99999})").status,
              401);
    // Refused before its size is looked at: the answer says nothing more.
    EXPECT_EQ(d->request_with("POST", "/v1/cleanup/age", headers, std::string(70 * 1024, ' ')).status, 401);
    EXPECT_EQ(d->request_with("PUT", "/v1/cleanup/metadata/automatic", headers, R"({"enabled": false})").status,
              401);
    for (const char* target : {"/v1/status", "/metrics", "/v1/captures"}) {
      EXPECT_EQ(d->request_with("GET", target, headers).status, 401) << target;
    }
    EXPECT_EQ(d->request_with("GET", "/v1/captures/lookup?path=" + watched("cap1.pcap"), headers).status, 401);
  }
  settle(*d, "s3cret-token");
  EXPECT_EQ(d->catalogue("s3cret-token"), before);
  EXPECT_TRUE(faitra_e2e::exists(watched("cap1.pcap")));
  EXPECT_TRUE(faitra_e2e::exists(watched("cap2.pcap")));
  EXPECT_TRUE(d->request("GET", "/v1/status", "", "s3cret-token").json["automatic_metadata_cleanup"].GetBool());
  // The client sends the token from the same file, and fails without it.
  EXPECT_EQ(faitra_e2e::run_client({"ls", "--listen", d->listen(), "--token-file", token_file}).first, 0);
  EXPECT_EQ(faitra_e2e::run_client({"ls", "--listen", d->listen()}).first, 1);
  EXPECT_EQ(d->stop(), 0);
}

TEST_F(DaemonSecurityTest, NothingOutsideTheCatalogueCanBeDeleted) {
  // A capture-named file outside the root; one inside the root but outside
  // the watched directory; a non-capture file in the watched directory.
  const std::string victim = _outside.file("victim.pcap");
  write_capture(victim, 4096, faitra_e2e::attributes(3));
  const std::string beside = _fs.file("beside.pcap");
  write_capture(beside, 4096, faitra_e2e::attributes(4));
  const std::string notes = watched("notes.txt");
  faitra_e2e::write_text(notes, "not a capture");
  // A link named like a capture that points at the outside file, and a
  // linked directory that leads outside.
  const std::string link = watched("escape.pcap");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(_outside.path().c_str(), watched("outdir").c_str()), 0);

  auto d = start();
  ASSERT_TRUE(d->wait_ready());
  const auto before = d->catalogue();
  ASSERT_EQ(before.count(watched("cap1.pcap")), 1U);

  // "/.." up to the file system root, then the absolute path of the target.
  std::string up_to_root = watched("");
  for (char c : watched("")) {
    if (c == '/') up_to_root += "/..";
  }
  const std::vector<std::string> unreachable = {
      victim,
      beside,
      notes,
      watched("outdir/victim.pcap"),
      watched("../beside.pcap"),
      up_to_root + victim,
      watched("./cap1.pcap"),
      watched("cap1.pcap/"),
      watched("cap1.pcap") + std::string(1, '\0'),
      watched("").substr(0, watched("").size() - 1),
  };
  for (const std::string& path : unreachable) {
    SCOPED_TRACE(path);
    const reply r = d->request("DELETE", "/v1/captures?path=" + httplib::detail::encode_query_param(path));
    EXPECT_EQ(r.status, path.find('\0') == std::string::npos ? 404 : 400) << r.body;  // a NUL byte is refused
  }
  settle(*d);
  EXPECT_EQ(d->catalogue(), before);
  for (const std::string& path : {victim, beside, notes, watched("cap1.pcap"), watched("cap2.pcap")}) {
    EXPECT_TRUE(faitra_e2e::exists(path)) << path;
  }

  // A catalogued link is deleted as a link: whatever it points at stays,
  // by path and when everything is deleted.
  if (before.count(link) != 0) {
    EXPECT_EQ(d->request("DELETE", "/v1/captures?path=" + link).status, 200);
  }
  EXPECT_EQ(d->request("DELETE", "/v1/captures?all=true").status, 200);
  EXPECT_TRUE(faitra_test::wait_until([&] { return d->catalogue().empty(); }));
  settle(*d);
  EXPECT_FALSE(faitra_e2e::exists(watched("cap1.pcap")));
  EXPECT_EQ(faitra_e2e::read_text(victim).size(), 4096U);
  EXPECT_TRUE(faitra_e2e::exists(beside));
  EXPECT_TRUE(faitra_e2e::exists(notes));
  EXPECT_TRUE(faitra_e2e::exists(_outside.path()));
  EXPECT_EQ(d->stop(), 0);
}

// Sends `head` and then `body_part` on a fresh connection to the daemon's
// socket, without ending the body; returns what the daemon answers, up to
// the end of its headers (empty when it closes without answering).
std::string answer_to_unfinished_request(const daemon_process& d, const std::string& head,
                                         const std::string& body_part) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", d.socket_path().c_str());
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string out = head + body_part;
    size_t sent = 0;
    (void)faitra_test::wait_until(
        [&] {
          pollfd p{fd, POLLIN | POLLOUT, 0};
          ::poll(&p, 1, 100);
          if ((p.revents & POLLOUT) != 0 && sent < out.size()) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
          }
          if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return true;
            answer.append(buffer, static_cast<size_t>(n));
          }
          return answer.find("\r\n\r\n") != std::string::npos;
        },
        faitra_e2e::READY_DEADLINE);
  }
  ::close(fd);
  return answer;
}

TEST_F(DaemonSecurityTest, OversizedRequestsAreRefusedAndChangeNothing) {
  auto d = start();
  ASSERT_TRUE(d->wait_ready());
  const auto before = d->catalogue();

  // A parameter longer than any request line the daemon reads.
  const std::string long_path = watched(std::string(16 * 1024, 'a') + ".pcap");
  for (const std::string& target : {"/v1/captures?path=" + long_path, "/v1/captures?start=" + std::string(20000, '1') +
                                                                           "&end=" + std::string(20000, '9')}) {
    const reply r = d->request("DELETE", target);
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
  }
  // Bodies above the limit, announced by length or sent in chunks with no
  // end in sight: the answer comes without the daemon waiting for (and
  // holding) the rest.
  const std::string age_body = R"({"mode": "files", "cutoff": 99999})";
  const reply big = d->request("POST", "/v1/cleanup/age", age_body + std::string(2 * MiB, ' '));
  EXPECT_TRUE(big.status == 413 || big.status == 0) << big.status;  // 0: reset while still sending
  const std::string by_length = answer_to_unfinished_request(
      *d, "POST /v1/cleanup/age HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
      age_body);
  EXPECT_EQ(by_length.rfind("HTTP/1.1 413", 0), 0U) << by_length;
  std::string chunks;
  for (int i = 0; i < 64; ++i) chunks += "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
  const std::string chunked = answer_to_unfinished_request(
      *d, "POST /v1/cleanup/age HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
      chunks);
  EXPECT_EQ(chunked.rfind("HTTP/1.1 411", 0), 0U) << chunked;

  settle(*d);
  EXPECT_EQ(d->catalogue(), before);
  EXPECT_TRUE(faitra_e2e::exists(watched("cap1.pcap")));
  // Still serving.
  EXPECT_EQ(d->request("GET", "/v1/status").status, 200);
  EXPECT_EQ(d->stop(), 0);
}

}  // namespace
