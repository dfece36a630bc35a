// Two daemons as two sensors exporting to one real PostgreSQL, with writers
// running and age cleanups deleting: the central table equals each
// sensor's catalogue once things settle, also after the database was down
// while captures came and went; `faitra fleet ls` answers a window over
// both sensors from the table alone, and `faitra fleet extract` merges
// what each sensor's own /v1/packets gives.
#include "daemon_harness.hpp"
#include "support/postgres_server.hpp"

#include <faitra/host/capture_reader.hpp>
#include <faitra/host/catalogue_schema.hpp>
#include <faitra/host/catalogue_sync.hpp>
#include <faitra/host/change_queue.hpp>
#include <faitra/host/pg_connection.hpp>

#include <ctime>

namespace {

using faitra_e2e::daemon_process;
using namespace std::chrono_literals;

constexpr unsigned long MiB = 1024 * 1024;
constexpr auto SETTLE = 90s;

using rows = std::map<std::string, std::string>;  // path -> its fields as text

std::string field_text(const rapidjson::Value& v) {
  return v.IsNull() ? "null" : v.IsString() ? v.GetString() : std::to_string(v.GetUint64());
}

rows catalogue_of(const daemon_process& d) {
  rows out;
  const faitra_e2e::reply r = d.request("GET", "/v1/captures");
  if (r.status != 200) return out;
  for (const auto& c : r.json["captures"].GetArray()) {
    std::string text;
    for (const char* name : {"key", "creation_ts", "start_ts", "end_ts", "file_size"}) text += field_text(c[name]) + " ";
    out[c["path"].GetString()] = text;
  }
  return out;
}

// The sensor's rows, or nothing while the database cannot be reached.
std::optional<rows> table_of(const faitra_test::postgres_server& pg, const std::string& sensor) {
  try {
    faitra_host::pg_connection db(pg.conninfo(), pg.password_file());
    const faitra_host::sql_result r = db.exec(
        "SELECT path, key, creation_ts, start_ts, end_ts, file_size FROM faitra_captures WHERE sensor = $1",
        {sensor});
    rows out;
    for (int i = 0; i < r.rows(); ++i) {
      std::string text;
      for (int f = 1; f <= 5; ++f) text += (r.is_null(i, f) ? "null" : r.text(i, f)) + " ";
      out[r.text(i, 0)] = text;
    }
    return out;
  } catch (const faitra_host::pg_error&) {
    return std::nullopt;
  }
}

bool export_connected(const daemon_process& d) {
  const faitra_e2e::reply r = d.request("GET", "/v1/status");
  return r.status == 200 && r.json["export"]["connected"].IsTrue();
}

struct sensor {
  std::string name;
  std::unique_ptr<faitra_test::tmpfs_mount> root;
  std::unique_ptr<daemon_process> daemon;
  pid_t writer = -1;
};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!_pg.available()) GTEST_SKIP() << _pg.reason();
    for (const char* name : {"north", "south"}) {
      sensor s{name, std::make_unique<faitra_test::tmpfs_mount>(64 * MiB), nullptr};
      if (!s.root->mounted()) GTEST_SKIP() << s.root->reason();
      s.daemon = std::make_unique<daemon_process>(
          std::vector<std::string>{"--root", s.root->path(), "--no-auto-cleanup", "--reconcile-interval", "0",
                                   "--export-postgres", _pg.conninfo(), "--export-password-file",
                                   _pg.password_file(), "--sensor", name},
          daemon_process::transport::tcp);
      ASSERT_TRUE(s.daemon->wait_ready());
      ASSERT_TRUE(faitra_test::wait_until(
          [&] { return s.daemon->metric("faitra_export_resyncs_total{sensor=\"" + s.name + "\"}") >= 1; }, SETTLE));
      _sensors.push_back(std::move(s));
    }
  }
  void TearDown() override { stop_writers(); }

  void start_writers() {
    for (sensor& s : _sensors) {
      s.writer = faitra_e2e::spawn({"gen", "--count", "0", "--rate", "40", "--size", "8K", "-q", "--prefix",
                                    s.name, s.root->path()},
                                   _scratch.path());
    }
  }
  void stop_writers() {
    for (sensor& s : _sensors) {
      if (s.writer > 0) faitra_e2e::finish((::kill(s.writer, SIGTERM), s.writer), _scratch.path());
      s.writer = -1;
    }
  }
  // Age cleanups on every sensor for captures created a second ago or
  // earlier; returns the paths they will delete.
  std::set<std::string> age_cleanup() {
    std::set<std::string> doomed;
    const long cutoff = static_cast<long>(std::time(nullptr)) - 1;
    for (sensor& s : _sensors) {
      for (const auto& [path, text] : catalogue_of(*s.daemon)) {
        if (std::stol(text.substr(text.find(' ') + 1)) <= cutoff) doomed.insert(path);
      }
      EXPECT_EQ(s.daemon->request("POST", "/v1/cleanup/age",
                                  R"({"mode":"files","cutoff":)" + std::to_string(cutoff) + "}")
                    .status,
                202);
    }
    return doomed;
  }
  bool settled() {
    for (sensor& s : _sensors) {
      const rows catalogue = catalogue_of(*s.daemon);
      if (catalogue.empty() || table_of(_pg, s.name) != catalogue) return false;
    }
    return true;
  }
  bool each_catalogue_has(size_t n) {
    for (sensor& s : _sensors) {
      if (catalogue_of(*s.daemon).size() < n) return false;
    }
    return true;
  }

  faitra_test::postgres_server _pg;
  faitra_test::temp_dir _scratch{"faitra-e2e-fleet"};
  std::vector<sensor> _sensors;
};

// A capture whose name and hash need escaping in COPY text and in array
// literals.
void write_awkward_capture(const sensor& s, unsigned long n) {
  faitra_test::write_capture(s.root->file("odd \"quote\" back\\slash\ttab\nline " + std::to_string(n) + ".pcap"),
                             4096, faitra_e2e::attributes(n, "h\"\\{" + std::to_string(n) + "}"));
}

TEST_F(FleetTest, TheTableFollowsEachSensorThroughAnOutage) {
  write_awkward_capture(_sensors[0], 4000000001);  // created in the future: no age cleanup takes it
  start_writers();
  ASSERT_TRUE(faitra_test::wait_until([&] { return each_catalogue_has(30); }, SETTLE));
  std::set<std::string> deleted = age_cleanup();
  ASSERT_TRUE(faitra_test::wait_until([&] { return each_catalogue_has(40); }, SETTLE));
  stop_writers();
  // A capture whose writer set no attributes: the row takes what the
  // daemon derives from its packets.
  const std::string plain = _sensors[0].root->file("plain.pcap");
  for (const auto& [path, text] : catalogue_of(*_sensors[0].daemon)) {
    if (path.rfind(_sensors[0].root->file("north"), 0) == 0 && deleted.count(path) == 0) {
      faitra_e2e::write_text(plain, faitra_e2e::read_text(path));
      break;
    }
  }
  ASSERT_TRUE(faitra_test::wait_until(
      [&] {
        const rows now = catalogue_of(*_sensors[0].daemon);
        const auto found = now.find(plain);
        return found != now.end() && found->second.rfind("null", 0) != 0;
      },
      SETTLE));
  ASSERT_TRUE(faitra_test::wait_until([&] { return settled(); }, SETTLE));
  for (sensor& s : _sensors) {  // every batch went through, none fell back to a resync
    EXPECT_EQ(s.daemon->metric("faitra_export_failures_total{sensor=\"" + s.name + "\"}"), 0);
  }

  // The database goes away while captures are written and deleted.
  start_writers();
  ASSERT_TRUE(_pg.stop());
  for (sensor& s : _sensors) {
    ASSERT_TRUE(faitra_test::wait_until([&] { return !export_connected(*s.daemon); }, SETTLE));
  }
  write_awkward_capture(_sensors[1], 4000000002);
  std::set<std::string> deleted_while_down = age_cleanup();
  ASSERT_FALSE(deleted_while_down.empty());
  ASSERT_TRUE(faitra_test::wait_until(
      [&] {
        for (sensor& s : _sensors) {
          for (const auto& [path, text] : catalogue_of(*s.daemon)) {
            if (deleted_while_down.count(path) != 0) return false;
          }
        }
        return each_catalogue_has(20);
      },
      SETTLE));
  ASSERT_TRUE(_pg.start());
  stop_writers();
  ASSERT_TRUE(faitra_test::wait_until([&] { return settled(); }, SETTLE));
  deleted.insert(deleted_while_down.begin(), deleted_while_down.end());
  for (sensor& s : _sensors) {
    const rows table = table_of(_pg, s.name).value_or(rows{});
    for (const std::string& path : deleted) EXPECT_EQ(table.count(path), 0U) << path;
    const faitra_e2e::reply status = s.daemon->request("GET", "/v1/status");
    EXPECT_GE(status.json["export"]["resyncs"].GetUint64(), 2U);
    EXPECT_GE(s.daemon->metric("faitra_export_failures_total{sensor=\"" + s.name + "\"}"), 1);
  }
}

TEST_F(FleetTest, FleetLsListsTheCapturesOverlappingAWindowAcrossSensors) {
  start_writers();
  ASSERT_TRUE(faitra_test::wait_until([&] { return each_catalogue_has(20); }, SETTLE));
  stop_writers();
  ASSERT_TRUE(faitra_test::wait_until([&] { return settled(); }, SETTLE));

  // Every (sensor, path, start, end) the catalogues hold.
  struct capture {
    std::string sensor, path;
    unsigned long start, end;
  };
  std::vector<capture> all;
  for (sensor& s : _sensors) {
    for (const auto& [path, text] : catalogue_of(*s.daemon)) {
      std::istringstream fields(text);
      std::string key, creation;
      capture c{s.name, path, 0, 0};
      fields >> key >> creation >> c.start >> c.end;
      all.push_back(c);
    }
  }
  const auto listed = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"fleet", "ls", "--json", "--db", _pg.conninfo(), "--db-password-file",
                                     _pg.password_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    const faitra_e2e::run_result r = faitra_e2e::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    rapidjson::Document doc;
    doc.Parse(r.out.c_str());
    std::set<std::string> out;
    if (doc.IsObject()) {
      for (const auto& c : doc["captures"].GetArray()) out.insert(std::string(c["sensor"].GetString()) + c["path"].GetString());
    }
    return out;
  };
  const auto expected = [&](unsigned long start, unsigned long end, const std::string& only) {
    std::set<std::string> out;
    for (const capture& c : all) {
      if (c.start <= end && c.end >= start && (only.empty() || c.sensor == only)) out.insert(c.sensor + c.path);
    }
    return out;
  };
  // An instant inside a capture that began before it: listed, with every
  // other capture of either sensor that covers that instant.
  const capture& inside = all[all.size() / 2];
  const unsigned long t = inside.start + (inside.end - inside.start) / 2;
  const std::set<std::string> at_t = listed({"--start", std::to_string(t), "--end", std::to_string(t)});
  EXPECT_EQ(at_t.count(inside.sensor + inside.path), 1U);
  EXPECT_EQ(at_t, expected(t, t, ""));
  EXPECT_EQ(listed({"--start", "0", "--end", "9223372036854775807", "--sensor", "south"}),
            expected(0, ~0UL, "south"));
  EXPECT_EQ(expected(0, ~0UL, "").size(), all.size());
}

struct packet {
  uint64_t ts;
  std::string bytes;
  bool operator==(const packet&) const = default;
};

std::vector<packet> packets_in(const std::string& file) {
  std::vector<packet> out;
  faitra_host::capture_cursor cursor(file);
  faitra_host::packet_record p;
  while (cursor.next(p)) out.push_back({p.ts_ns, std::string(reinterpret_cast<const char*>(p.data), p.caplen)});
  EXPECT_EQ(cursor.status(), faitra_host::capture_status::end) << file << ": " << cursor.message();
  return out;
}

TEST_F(FleetTest, FleetExtractMergesEachSensorsOwnPacketsAndSaysWhenOneIsMissing) {
  start_writers();
  ASSERT_TRUE(faitra_test::wait_until([&] { return each_catalogue_has(20); }, SETTLE));
  stop_writers();
  ASSERT_TRUE(faitra_test::wait_until([&] { return settled(); }, SETTLE));

  // A window over the middle of what both sensors hold, cutting captures.
  unsigned long first = ~0UL, last = 0;
  for (sensor& s : _sensors) {
    for (const auto& [path, text] : catalogue_of(*s.daemon)) {
      std::istringstream fields(text);
      std::string key, creation;
      unsigned long start = 0, end = 0;
      fields >> key >> creation >> start >> end;
      first = std::min(first, start);
      last = std::max(last, end);
    }
  }
  const std::string start = std::to_string(first + (last - first) / 4);
  const std::string end = std::to_string(last - (last - first) / 4);
  const std::string query = "/v1/packets?start=" + start + "&end=" + end + "&filter=udp";

  // What each sensor gives on its own, merged by time (north first on ties).
  std::vector<std::pair<packet, size_t>> expected;
  std::string sensors_file;
  for (size_t i = 0; i < _sensors.size(); ++i) {
    const faitra_e2e::reply r = _sensors[i].daemon->request("GET", query);
    ASSERT_EQ(r.status, 200) << r.body;
    faitra_e2e::write_text(_scratch.file(_sensors[i].name + ".pcap"), r.body);
    const std::vector<packet> own = packets_in(_scratch.file(_sensors[i].name + ".pcap"));
    ASSERT_FALSE(own.empty()) << _sensors[i].name;
    for (const packet& p : own) expected.emplace_back(p, i);
    sensors_file += _sensors[i].name + " http://" + _sensors[i].daemon->listen() + "\n";
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first.ts < b.first.ts; });
  std::vector<packet> merged;
  for (const auto& [p, i] : expected) merged.push_back(p);
  faitra_e2e::write_text(_scratch.file("sensors"), sensors_file);

  const auto extract = [&](const std::string& out) {
    return faitra_e2e::run({"fleet", "extract", "--db", _pg.conninfo(), "--db-password-file", _pg.password_file(),
                            "--start", start, "--end", end, "--filter", "udp", "--sensors", _scratch.file("sensors"),
                            "-w", out});
  };
  const faitra_e2e::run_result whole = extract(_scratch.file("fleet.pcap"));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(packets_in(_scratch.file("fleet.pcap")), merged);

  // One sensor gone: the other's packets, exit status 3, the missing one named.
  _sensors[1].daemon->stop();
  const faitra_e2e::run_result partial = extract(_scratch.file("partial.pcap"));
  EXPECT_EQ(partial.status, 3) << partial.err;
  EXPECT_NE(partial.err.find("south: did not answer"), std::string::npos) << partial.err;
  EXPECT_EQ(packets_in(_scratch.file("partial.pcap")), packets_in(_scratch.file("north.pcap")));
}

TEST(ChangeQueueTest, OverflowsIntoOneResyncAndQueuesEachPathOnce) {
  faitra_host::change_queue queue(3);
  for (const char* path : {"a", "b", "a", "c"}) queue.note(path);
  EXPECT_EQ(queue.depth(), 3U);
  const auto now = faitra_host::change_queue::clock::now();
  const auto batch = queue.wait_for_batch(2, 0s, now);
  EXPECT_EQ(batch.paths, (std::vector<std::string>{"a", "b"}));
  for (const char* path : {"d", "e", "f"}) queue.note(path);  // c, d, e, then f overflows
  EXPECT_TRUE(queue.resync_needed());
  EXPECT_EQ(queue.depth(), 0U);
  EXPECT_EQ(queue.overflows(), 1U);
  queue.note("g");  // covered by the resync
  EXPECT_EQ(queue.depth(), 0U);
  const auto since = queue.take_resync();
  ASSERT_TRUE(since.has_value());
  EXPECT_LE(*since, now);  // as old as the oldest change it replaced (c)
  EXPECT_FALSE(queue.take_resync().has_value());
  queue.note("h");
  EXPECT_EQ(queue.depth(), 1U);
}

// A resync over a table that holds some rows as they are, some changed,
// some of captures long gone, interleaved in path order and in numbers past
// every batch size: the COPY of new rows must be closed around each fetch,
// update and delete, and the table must end equal to the catalogue.
TEST(CatalogueSyncTest, AResyncMakesTheTableEqualTheCatalogueWhateverItHeld) {
  faitra_test::postgres_server pg;
  if (!pg.available()) GTEST_SKIP() << pg.reason();
  faitra_host::pg_connection db(pg.conninfo(), pg.password_file());
  faitra_host::ensure_schema(db);
  const faitra_host::sensor_identity who{"s1", "/srv", ""};
  csl::fs_cache catalogue;
  std::string table_rows;
  rows expected;
  for (unsigned i = 0; i < 48000; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/srv/sensor-ring-buffer-capture-%06u.pcap", i);
    const unsigned kind = i % 8;  // 0-3 new, 4 and 5 the same, 6 changed, 7 gone
    if (kind >= 4) {
      const unsigned long size = kind == 6 ? 1 : 100 + i;
      table_rows += std::string("s1\t/srv\t") + path + "\tk\t5\t\\N\t\\N\t" + std::to_string(size) + "\n";
    }
    if (kind == 7) continue;
    auto record = std::make_shared<csl::fs_entry>(path);
    record->key = "k";
    record->creation_ts = 5;
    record->file_size = 100 + i;
    catalogue.insert(std::move(record));
    expected[path] = "k 5 null null " + std::to_string(100 + i) + " ";
  }
  faitra_host::in_transaction(db, [&] {
    return db.copy_in("COPY faitra_captures (sensor, root, path, key, creation_ts, start_ts, end_ts, file_size) "
                      "FROM STDIN",
                      table_rows);
  });
  const faitra_host::sync_summary summary = faitra_host::resync_sensor(db, who, catalogue, [] { return false; });
  EXPECT_EQ(summary.catalogued, 42000U);
  EXPECT_EQ(summary.inserted, 24000U);
  EXPECT_EQ(summary.updated, 6000U);
  EXPECT_EQ(summary.deleted, 6000U);
  EXPECT_EQ(table_of(pg, "s1"), expected);
}

TEST(PgConnectionTest, RefusesAConnectionStringThatCarriesAPassword) {
  EXPECT_EQ(faitra_host::pg_connection::check_conninfo("postgresql://faitra@db.example/catalogue"), "");
  EXPECT_NE(faitra_host::pg_connection::check_conninfo("postgresql://faitra:secret@db.example/catalogue"), "");
  EXPECT_NE(faitra_host::pg_connection::check_conninfo("host=db.example password=secret"), "");
  EXPECT_NE(faitra_host::pg_connection::check_conninfo("postgresql://db.example/x?password=secret"), "");
}

}  // namespace
