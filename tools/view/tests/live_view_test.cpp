// The live view's server in process, against the scripted instrument over
// TCP: what the event stream carries with and without the frame-with-state
// request, actions reaching the instrument (and malformed ones not), requests
// from other sites refused, recovery after the link drops, a recording.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "calibration.h"
#include "event_hub.h"
#include "fake_instrument.h"
#include "instrument_worker.h"
#include "live_axis.h"
#include "live_frame.h"
#include "process.h"
#include "request_gate.h"
#include "view_server.h"

namespace instrument::view {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeInstrument;
using testing::FakeModel;
using testing::resident_bytes;

struct StreamEvent {
  std::string name;
  json data;
};

class LiveViewTest : public ::testing::Test {
 protected:
  void start(bool has_extension, int repeat_each = 1) {
    {
      instrument_.model().has_extension = has_extension;
      instrument_.model().repeat_each = repeat_each;
    }
    record_dir_ = fs::temp_directory_path() / ("live-view-test-" + std::to_string(::getpid()));
    fs::create_directories(record_dir_);
    ViewOptions options{instrument_.link(), RetryPolicy{100ms, 1}, "127.0.0.1", 0, record_dir_};
    options.calibration = calibration_;
    view_ = std::make_unique<LiveView>(options);
    auto port = view_->start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = port.value();
  }

  void TearDown() override {
    view_.reset();
    std::error_code ignored;
    fs::remove_all(record_dir_, ignored);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  // Reads the event stream until `enough` says so (or 10 s pass).
  std::vector<StreamEvent> watch(const std::function<bool(const std::vector<StreamEvent>&)>& enough) const {
    std::vector<StreamEvent> events;
    std::string pending;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    auto c = client();
    (void)c.Get("/events", [&](const char* data, std::size_t size) {
      pending.append(data, size);
      for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
        static const std::regex event_text(R"(event: (\w+)\ndata: (.*))");
        std::smatch match;
        const auto text = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (std::regex_match(text, match, event_text)) events.push_back({match[1], json::parse(match[2].str())});
      }
      return !enough(events) && std::chrono::steady_clock::now() < give_up;
    });
    return events;
  }

  static std::vector<json> frames_of(const std::vector<StreamEvent>& events) {
    std::vector<json> frames;
    for (const auto& event : events) {
      if (event.name == "frame") frames.push_back(event.data);
    }
    return frames;
  }

  json status_when(const std::function<bool(const json&)>& condition) const {
    json last;
    (void)watch([&](const std::vector<StreamEvent>& events) {
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->name == "status") {
          last = it->data;
          return condition(last);
        }
      }
      return false;
    });
    return last;
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") const {
    return client().Post(path.c_str(), body, type.c_str());
  }

  FakeInstrument instrument_{FakeInstrument::Transport::Tcp};
  fs::path record_dir_;
  std::optional<fs::path> calibration_;
  std::unique_ptr<LiveView> view_;
  int port_ = 0;
};

// The fake serves each frame three times, as an instrument asked faster than
// its sensor delivers: the stream carries each frame once, named.
TEST_F(LiveViewTest, StreamsEachFrameOnceWithItsSequence) {
  start(true, 3);
  const auto frames = frames_of(watch([](const auto& events) { return frames_of(events).size() >= 5; }));
  ASSERT_GE(frames.size(), 5u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto sequence = frames[i]["sequence"].get<int>();
    if (i > 0) {
      EXPECT_GT(sequence, frames[i - 1]["sequence"].get<int>());
    }
    const auto values = frames[i]["values"].get<std::vector<int>>();
    ASSERT_EQ(values.size(), PIXEL_COUNT);
    for (std::size_t pixel : {0u, 200u, 514u}) EXPECT_EQ(values[pixel], FakeModel::frame_value(sequence - 1, pixel));
  }
}

// Against a firmware without the extension the view still runs: no sequence
// numbers, and a repeat (identical values) is not shown as a new frame.
TEST_F(LiveViewTest, WithoutFrameStateShowsFramesWithoutSequence) {
  start(false, 3);
  const auto events = watch([](const auto& events) { return frames_of(events).size() >= 4; });
  const auto frames = frames_of(events);
  ASSERT_GE(frames.size(), 4u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i]["sequence"].is_null());
    if (i > 0) {
      EXPECT_NE(frames[i]["values"], frames[i - 1]["values"]) << "frame " << i << " repeats";
    }
  }
  const auto status = status_when([](const json& s) { return s["connected"].get<bool>(); });
  EXPECT_FALSE(status["frame_state"].get<bool>());
  EXPECT_EQ(status["identity"], "QZ7-1699");
}

TEST_F(LiveViewTest, ActionsReachTheInstrumentAndBadOnesDoNot) {
  start(true);
  (void)status_when([](const json& s) { return s["connected"].get<bool>(); });
  auto set = post("/api/integration-time", R"({"ms": 55})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(instrument_.model().time_ms, 55u);

  auto shutter = post("/api/shutter", R"({"shutter": 1, "open": true})");
  ASSERT_TRUE(shutter);
  EXPECT_EQ(shutter->status, 200) << shutter->body;
  EXPECT_EQ(instrument_.model().shutter_open[1], 1);

  auto count_set_time = [&] {
    const auto requests = instrument_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& r) { return r.command == CMD_SET_INTEGRATION_TIME; });
  };
  const auto before = count_set_time();
  struct Refused {
    const char* path;
    const char* body;
    const char* content_type;
    int status;
  };
  for (const auto& refused : std::vector<Refused>{
           {"/api/integration-time", R"({"ms": 0})", "application/json", 400},
           {"/api/integration-time", R"({"ms": 4294968})", "application/json", 400},
           {"/api/integration-time", R"({"ms": "abc"})", "application/json", 400},
           {"/api/integration-time", R"({"ms": 20.5})", "application/json", 400},
           {"/api/integration-time", R"({})", "application/json", 400},
           {"/api/integration-time", "not json", "application/json", 400},
           {"/api/data-type", R"({"type": "raw", "block": 256})", "application/json", 400},
           {"/api/shutter", R"({"shutter": 3, "open": true})", "application/json", 400},
           // A form post needs no preflight, so another site could send one.
           {"/api/integration-time", "ms=5", "application/x-www-form-urlencoded", 403},
           {"/api/integration-time", R"({"ms": 5})", "text/plain", 403},
       }) {
    auto reply = post(refused.path, refused.body, refused.content_type);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, refused.status) << refused.path << " " << refused.body;
  }
  EXPECT_EQ(count_set_time(), before);
  EXPECT_EQ(instrument_.model().time_ms, 55u);
}

// A page of another site (its Origin) or reached by another host name (DNS
// rebinding) gets nothing.
TEST_F(LiveViewTest, RefusesOtherOriginsAndHostNames) {
  start(true);
  auto c = client();
  auto foreign_origin = c.Post("/api/integration-time", {{"Origin", "http://example.com"}}, R"({"ms": 7})",
                               "application/json");
  ASSERT_TRUE(foreign_origin);
  EXPECT_EQ(foreign_origin->status, 403);
  auto foreign_host = c.Get("/", {{"Host", "attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(foreign_host);
  EXPECT_EQ(foreign_host->status, 403);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("uPlot.iife.min.js"), std::string::npos);
  auto library = c.Get("/uPlot.iife.min.js");
  ASSERT_TRUE(library);
  EXPECT_EQ(library->status, 200);
  EXPECT_GT(library->body.size(), 10'000u);
  EXPECT_NE(instrument_.model().time_ms, 7u);
}

// The instrument goes away (its connection dropped, then silence, as when it
// is switched off) and comes back: the page hears of it and frames resume.
TEST_F(LiveViewTest, SaysTheInstrumentWentAwayAndRecovers) {
  start(true);
  const auto before = frames_of(watch([](const auto& events) { return !frames_of(events).empty(); }));
  ASSERT_FALSE(before.empty());
  const auto last_before = before.back()["sequence"].get<int>();
  instrument_.set_responder([](const testing::Request&) { return testing::Reply{}; });
  instrument_.drop_connection();
  const auto lost = status_when([](const json& s) { return !s["problem"].get<std::string>().empty(); });
  EXPECT_FALSE(lost["problem"].get<std::string>().empty());
  instrument_.set_responder([this](const testing::Request& request) { return instrument_.model().respond(request); });
  const auto back = status_when([](const json& s) { return s["connected"].get<bool>() && s["problem"] == ""; });
  EXPECT_TRUE(back["connected"].get<bool>());
  // The stream hands a new watcher the last frame at once: wait for a newer one.
  const auto after = frames_of(watch([&](const auto& events) {
    const auto frames = frames_of(events);
    return !frames.empty() && frames.back()["sequence"].template get<int>() > last_before;
  }));
  ASSERT_FALSE(after.empty());
  EXPECT_GT(after.back()["sequence"].get<int>(), last_before);
}

// Bytes from the instrument reach the page escaped, whatever they are: an
// identity that is not UTF-8 cannot stop the stream.
TEST_F(LiveViewTest, AnIdentityThatIsNotTextIsShownEscaped) {
  instrument_.model().identity = std::string("QZ7-\xff\x01\x1b" "9", 8);
  start(true);
  const auto status = status_when([](const json& s) { return s["connected"].get<bool>(); });
  EXPECT_EQ(status["identity"], "QZ7-\\xFF\\x01\\x1B9");
}

TEST_F(LiveViewTest, RecordsDistinctFramesToADownloadableCsv) {
  start(true, 2);
  (void)status_when([](const json& s) { return s["connected"].get<bool>(); });
  auto started = post("/api/record/start", R"({"frames": 3, "format": "csv"})");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const auto done = status_when([](const json& s) { return s["recording"]["finished"] != ""; });
  const auto name = done["recording"]["finished"].get<std::string>();
  ASSERT_FALSE(name.empty());
  auto download = client().Get("/api/recording");
  ASSERT_TRUE(download);
  ASSERT_EQ(download->status, 200);
  std::ifstream on_disk(record_dir_ / name);
  const std::string file((std::istreambuf_iterator<char>(on_disk)), {});
  EXPECT_EQ(download->body, file);
  EXPECT_NE(file.find("# status: complete, 3 of 3 rows"), std::string::npos) << file.substr(0, 400);
  // Rows: timestamp, then the values; each a different frame of the fake.
  std::istringstream lines(file);
  std::vector<int> first_values;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line.rfind("timestamp", 0) == 0) continue;
    const auto last_comma = line.rfind(',');
    first_values.push_back(std::stoi(line.substr(last_comma + 1)));  // p514 = 7 * 514 + frame
  }
  ASSERT_EQ(first_values.size(), 3u);
  EXPECT_LT(first_values[0], first_values[1]);
  EXPECT_LT(first_values[1], first_values[2]);
}

// A recording keeps what its header promised: it ends, marked cut short with
// the reason and the row, when the link goes (a recording until stopped has no
// number of rows to be short of), when another client changes a setting, or
// when the instrument restarts, which the page is told as well.
TEST_F(LiveViewTest, ARecordingEndsCutShortWhereItCannotKeepItsPromise) {
  struct Case {
    std::string frames;
    std::function<void(FakeInstrument&)> spoil;
    std::string status;  // the file's status line, N the rows written
  };
  const Case cases[] = {
      {"0",
       [](FakeInstrument& fake) {
         fake.set_responder([](const testing::Request&) { return testing::Reply{}; });
         fake.drop_connection();
       },
       R"(# status: cut short, (\d+) rows: the link was lost: .*)"},
      {"100000", [](FakeInstrument& fake) { fake.model().data_type = 4; },
       R"(# status: cut short, (\d+) of 100000 rows: data type changed to moving-average by another client at row (\d+) *)"},
      {"0", [](FakeInstrument& fake) { fake.model().frames_sent = 0; },
       R"(# status: cut short, (\d+) rows: the instrument restarted \(its frame count began again\) at row (\d+): it runs )"
       R"(with its power-up settings *)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    instrument_.model() = FakeModel{};
    instrument_.set_responder([this](const testing::Request& request) { return instrument_.model().respond(request); });
    start(true);
    (void)status_when([](const json& s) { return s["connected"].get<bool>(); });
    ASSERT_EQ(post("/api/record/start", R"({"frames": )" + c.frames + R"(, "format": "csv"})")->status, 200);
    (void)status_when([](const json& s) { return s["recording"]["active"].get<bool>() && s["recording"]["rows"] >= 3; });
    c.spoil(instrument_);
    const auto done = status_when([](const json& s) { return !s["recording"]["active"].get<bool>(); });
    const auto name = done["recording"]["finished"].get<std::string>();
    ASSERT_FALSE(name.empty()) << done.dump();
    std::ifstream on_disk(record_dir_ / name);
    std::string line;
    while (std::getline(on_disk, line) && !line.starts_with("# status: ")) {
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex(c.status))) << line;
    if (match.size() > 2) {
      EXPECT_EQ(std::stoi(match[2]), std::stoi(match[1]) + 1) << "the row after the last written";
    }
    if (c.status.find("restarted") != std::string::npos) {
      EXPECT_NE(done["notice"].get<std::string>().find("The instrument restarted"), std::string::npos) << done.dump();
      EXPECT_NE(done["notice"].get<std::string>().find("power-up settings"), std::string::npos);
    }
    view_.reset();
  }
}

// A dark frame closes both shutters, averages frames begun after that, and
// opens again what was open; the page gets it as its own event.
TEST_F(LiveViewTest, DarkFrameIsTakenWithTheShuttersClosedAndTheyComeBack) {
  start(true);
  (void)status_when([](const json& s) { return s["connected"].get<bool>(); });
  ASSERT_EQ(post("/api/shutter", R"({"shutter": 1, "open": true})")->status, 200);
  auto taken = post("/api/dark/take", R"({"frames": 3})");
  ASSERT_TRUE(taken);
  const auto events = watch([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return e.name == "dark" && e.data["available"].template get<bool>(); });
  });
  const auto dark = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "dark"; });
  ASSERT_NE(dark, events.end());
  ASSERT_TRUE(dark->data["available"].get<bool>());
  EXPECT_EQ(dark->data["frames"], 3);
  EXPECT_EQ(dark->data["values"].size(), PIXEL_COUNT);
  EXPECT_EQ(instrument_.model().shutter_open[1], 1) << "shutter 1 was open before and is again";
  EXPECT_EQ(instrument_.model().shutter_open[2], 0);
  // Both shutters were closed before the dark frames were asked for.
  const auto requests = instrument_.requests();
  const auto closed_2 = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.command == CMD_SHUTTER_CLOSE && r.payload.at(0) == 2;
  });
  ASSERT_NE(closed_2, requests.end());
  ASSERT_EQ(post("/api/dark/subtract", R"({"on": true})")->status, 200);
  EXPECT_TRUE(status_when([](const json& s) { return s["dark"]["subtract"].get<bool>(); })["dark"]["subtract"]);
}

TEST_F(LiveViewTest, AutoExposureReportsItsOutcome) {
  start(true);
  instrument_.model().peak_value = 57000;
  (void)status_when([](const json& s) { return s["connected"].get<bool>(); });
  auto started = post("/api/auto-exposure", "{}");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 202);
  const auto done = status_when([](const json& s) {
    return !s["exposure"]["running"].get<bool>() && s["exposure"].contains("time_ms");
  });
  EXPECT_EQ(done["exposure"]["time_ms"], 42);
  EXPECT_EQ(done["exposure"]["peak"], 57000);
  EXPECT_TRUE(done["exposure"]["ok"].get<bool>()) << done["exposure"].dump();
  EXPECT_EQ(done["integration_time_ms"], 42);
}

// A client of the server's own making, on a raw socket, for what a browser
// would never send.
class RawConnection {
 public:
  // `send_buffer_bytes` > 0 fixes the socket's send buffer, which the kernel
  // otherwise grows to megabytes while the server's thread waits for a CPU.
  explicit RawConnection(int port, const char* address = "127.0.0.1", int send_buffer_bytes = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (send_buffer_bytes > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed (or reset) the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // What the server sent until it closed, or until `limit`; `closed` says which.
  std::string receive(std::chrono::milliseconds limit) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd waiter{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiter, 1, static_cast<int>(left.count())) <= 0) return text;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
        return text;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

int status_of(const std::string& response) {
  static const std::regex status_line(R"(HTTP/1\.[01] (\d{3}) .*)");
  std::smatch match;
  const auto line = response.substr(0, response.find("\r\n"));
  return std::regex_match(line, match, status_line) ? std::stoi(match[1]) : 0;
}

class LiveViewLimitsTest : public LiveViewTest {
 protected:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // The page as a browser asks for it, on a connection of its own, answered
  // in a time a person would wait.
  void expect_page_loads() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(3, 0);
    c.set_read_timeout(3, 0);
    auto page = c.Get("/");
    ASSERT_TRUE(page) << "the page did not load";
    EXPECT_EQ(page->status, 200);
  }
};

// Headers that never end are refused once they pass a bound, and cost the
// server no more memory than that bound.
TEST_F(LiveViewLimitsTest, AHeaderFloodIsRefusedWithinABound) {
  start(true);
  // What the flood gets sent is what the server read, plus at most the two
  // sockets' buffers.
  RawConnection flood(port_, "127.0.0.1", 64 * 1024);
  ASSERT_TRUE(flood.connected());
  const auto before = resident_bytes();
  std::size_t sent = 0;
  bool refused = !flood.send("GET / HTTP/1.1\r\n" + host());
  const std::string line = "X-Filler: " + std::string(100, 'a') + "\r\n";
  while (!refused && sent < (8u << 20)) {
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += line;
    refused = !flood.send(burst);
    sent += burst.size();
    if (!refused && !flood.receive(0ms).empty()) refused = true;
  }
  EXPECT_TRUE(refused) << "8 MB of headers taken";
  EXPECT_LT(sent, 1u << 20);
  EXPECT_LT(resident_bytes(), before + (32u << 20)) << "a generous ceiling";
  const auto answer = flood.receive(2s);
  if (!answer.empty()) {
    EXPECT_EQ(status_of(answer), 431) << answer;
  }
  expect_page_loads();
}

// Clients that send a byte now and then, each under the read timeout, hold
// no thread the page needs, and are cut off when their request takes too long.
TEST_F(LiveViewLimitsTest, SlowConnectionsDoNotStopThePageAndAreCutOff) {
  start(true);
  const std::string request = "GET / HTTP/1.1\r\n" + host() + "X-Slow: " + std::string(60, 'z') + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
  }
  const auto began = std::chrono::steady_clock::now();
  std::vector<bool> cut_off(slow.size(), false);
  bool page_tried = false;
  for (std::size_t byte = 0; byte < request.size(); ++byte) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (cut_off[i]) continue;
      const bool taken = slow[i]->send(request.substr(byte, 1));
      (void)slow[i]->receive(0ms);
      cut_off[i] = !taken || slow[i]->closed();
    }
    if (!page_tried) {
      page_tried = true;
      expect_page_loads();
    }
    if (std::all_of(cut_off.begin(), cut_off.end(), [](bool b) { return b; })) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(std::all_of(cut_off.begin(), cut_off.end(), [](bool b) { return b; }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 12s) << "a request's time is bounded";
}

// More connections than the server keeps open: the oldest idle ones make room
// (or newcomers are refused), and the page still loads.
TEST_F(LiveViewLimitsTest, ManyConnectionsAreBoundedAndThePageStillLoads) {
  start(true);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  std::size_t closed = 0;
  for (auto& connection : idle) {
    const auto answer = connection->receive(10ms);
    if (connection->closed()) {
      ++closed;
      if (!answer.empty()) {
        EXPECT_TRUE(status_of(answer) == 503 || status_of(answer) == 429) << answer;
      }
    }
  }
  EXPECT_GE(closed, 100u) << "of 200 idle connections";
  expect_page_loads();
}

// Actions that answer at once (a dark frame, the automatic exposure) cannot
// be queued without end: beyond a bound the server answers 429.
TEST_F(LiveViewLimitsTest, AnActionFloodIsRefusedBeyondABound) {
  instrument_.set_responder([this](const testing::Request& request) {
    if (request.command == CMD_REQUEST_FRAME_WITH_STATE) std::this_thread::sleep_for(20ms);
    return instrument_.model().respond(request);
  });
  start(true);
  (void)status_when([](const json& s) { return s["connected"].get<bool>(); });
  const std::string body = R"({"frames": 10})";
  const std::string post = "POST /api/dark/take HTTP/1.1\r\n" + host() +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  std::vector<std::unique_ptr<RawConnection>> posts;
  for (int i = 0; i < 50; ++i) {
    posts.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(posts.back()->send(post));
  }
  int queued = 0, refused = 0;
  for (auto& connection : posts) {
    const int status = status_of(connection->receive(5s));
    queued += status == 202;
    refused += status == 429;
  }
  EXPECT_GE(refused, 30) << queued << " queued";
  EXPECT_EQ(queued + refused, 50);
  expect_page_loads();
}

// A body the server cannot read is refused with 400 and a message of its own:
// no internal error text goes out, in a header or in the body.
TEST_F(LiveViewLimitsTest, MalformedBodiesGetA400WithoutInternalErrorText) {
  start(true);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/data-type", "{\"type\": \"\xff\xfe\"}"},
           {"/api/data-type", "{\"type\": \"ra\xc3\"}"},
           {"/api/data-type", R"({"type": 5})"},
           {"/api/shutter", R"({"shutter": 1, "open": "yes"})"},
           {"/api/shutter", R"({"shutter": 1})"},
           {"/api/record/start", R"({"format": 7})"},
           {"/api/integration-time", "[1, 2"},
       }) {
    SCOPED_TRACE(path + " " + body);
    auto reply = post(path, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    for (const auto& [name, value] : reply->headers) {
      EXPECT_EQ(name.find("EXCEPTION"), std::string::npos) << name << ": " << value;
      EXPECT_EQ(value.find("exception"), std::string::npos) << name << ": " << value;
    }
    EXPECT_EQ(reply->body.find("exception"), std::string::npos) << reply->body;
    EXPECT_EQ(reply->body.find("\xff"), std::string::npos) << reply->body;
  }
}

// Another loopback address serves its page at the URL it prints.
TEST_F(LiveViewLimitsTest, ServesThePageOnAnotherLoopbackAddress) {
  ViewOptions options{instrument_.link(), RetryPolicy{100ms, 1}, "127.0.0.2", 0, fs::temp_directory_path()};
  LiveView view(options);
  auto port = view.start();
  ASSERT_TRUE(port) << port.error().message;
  const auto url = page_url(options.bind_address, port.value());
  EXPECT_EQ(url, "http://127.0.0.2:" + std::to_string(port.value()) + "/");
  httplib::Client c(url.substr(0, url.size() - 1));
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// When the gate hands a request on: its headers' blank line and the body they
// declare are in, within the bounds.
TEST(RequestShape, IsWholeOnceTheHeadersAndTheirBodyAreIn) {
  const GateLimits limits{64, 32, 256, 16, 5s};
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /a HTTP/1.1\r\ncontent-LENGTH:  5 \r\n\r\n";
  const struct {
    std::string received;
    RequestShape shape;
  } cases[] = {
      {get, RequestShape::kWhole},
      {get.substr(0, get.size() - 1), RequestShape::kIncomplete},
      {post + "1234", RequestShape::kIncomplete},
      {post + "12345", RequestShape::kWhole},
      {"POST /a HTTP/1.1\r\nContent-Length: 17\r\n\r\n", RequestShape::kBodyTooLarge},
      {"POST /a HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", RequestShape::kMalformed},
      {"POST /a HTTP/1.1\r\nno colon\r\n\r\n", RequestShape::kMalformed},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", RequestShape::kLengthRequired},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), RequestShape::kHeadersTooLarge},
      {"GET / HTTP/1.1\r\nX: " + std::string(240, 'a') + "\r\n\r\n", RequestShape::kHeadersTooLarge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_shape(c.received, limits), c.shape) << c.received.substr(0, 60);
  }
}

// Whatever the instrument's link turns into, an action the page asks for is
// answered within the calls under way: the turn's frame and temperature
// requests, then the action's own.
TEST(InstrumentWorkerDeadlines, NoPeerKeepsAnActionPastItsCalls) {
  constexpr RetryPolicy kPolicy{300ms, 2};
  for (const auto& peer : testing::hostile_peers()) {
    SCOPED_TRACE(peer.name);
    FakeInstrument fake(peer.transport);
    EventHub hub;
    InstrumentWorker worker(WorkerOptions{fake.link(), kPolicy, fs::temp_directory_path()}, hub);
    worker.start();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    auto asked_for_frames = [&] {
      const auto requests = fake.requests();
      return std::any_of(requests.begin(), requests.end(),
                         [](const auto& r) { return r.command == CMD_REQUEST_FRAME_WITH_STATE; });
    };
    while (!asked_for_frames()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the worker never asked for a frame";
      std::this_thread::sleep_for(10ms);
    }
    fake.stream(peer.chunk, peer.bytes_per_second);
    auto outcome = worker.set_integration_time(30);
    // A generous margin for a loaded machine.
    ASSERT_EQ(outcome.wait_for(3 * kPolicy.call_deadline() + 3s), std::future_status::ready);
    EXPECT_FALSE(outcome.get().ok);
  }
}

// The outcome of the automatic exposure, from the peak of a frame after it.
TEST(ExposureOutcome, SaysWhereThePeakEndedAndWhy) {
  struct Case {
    std::uint32_t time_ms;
    std::uint16_t peak;
    bool in_window;
    const char* says;
  };
  for (const auto& c : std::vector<Case>{{20, 56032, true, "in the window"},
                                         {20, 58981, true, "in the window"},
                                         {99, 30000, false, "too dark"},
                                         {40, 56031, false, "below the window"},
                                         {11, 65535, false, "saturated"},
                                         {30, 58982, false, "above the window"}}) {
    const auto outcome = judge_exposure(c.time_ms, c.peak);
    EXPECT_EQ(outcome.in_window, c.in_window) << c.time_ms << " ms, peak " << c.peak;
    EXPECT_NE(outcome.text.find(c.says), std::string::npos) << outcome.text;
  }
}

// A calibration for the fake's identity, in its own file.
fs::path write_calibration(const std::string& instrument, const fs::path& directory) {
  Calibration calibration;
  calibration.instrument = instrument;
  calibration.firmware_version = "1.2.3";
  calibration.coefficients = {400.0, 0.5};
  calibration.created = "2024-05-17T09:41:02.000000Z";
  fs::create_directories(directory);
  const auto path = directory / (instrument + ".json");
  EXPECT_TRUE(write_calibration_file(path, calibration));
  return path;
}

TEST_F(LiveViewTest, SendsTheCalibratedAxisItWasGiven) {
  calibration_ = write_calibration("QZ7-1699", fs::temp_directory_path() / ("live-view-axis-" + std::to_string(::getpid())));
  start(true);
  const auto events = watch([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == "axis"; });
  });
  fs::remove_all(calibration_->parent_path());
  const auto axis = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "axis"; });
  ASSERT_NE(axis, events.end());
  EXPECT_TRUE(axis->data["calibrated"].get<bool>()) << axis->data.dump();
  EXPECT_EQ(axis->data["label"], "wavelength (nm)");
  const auto values = axis->data["values"].get<std::vector<double>>();
  ASSERT_EQ(values.size(), PIXEL_COUNT);
  EXPECT_EQ(values[0], 400.0);
  EXPECT_EQ(values[514], 657.0);
}

TEST(LiveAxis, IsPixelsWithoutACalibrationForThisInstrumentOrWhenAskedFor) {
  const auto directory = fs::temp_directory_path() / ("live-axis-" + std::to_string(::getpid()));
  const auto other = write_calibration("QZ7-2000", directory);
  const auto mine = write_calibration("QZ7-1699", directory);
  const auto refused = json::parse(choose_live_axis("QZ7-1699", "version=1.2.3", other, false).event);
  EXPECT_FALSE(refused["calibrated"].get<bool>());
  EXPECT_NE(refused["note"].get<std::string>().find("QZ7-2000"), std::string::npos) << refused.dump();
  const auto pixels = json::parse(choose_live_axis("QZ7-1699", "version=1.2.3", mine, true).event);
  EXPECT_FALSE(pixels["calibrated"].get<bool>());
  EXPECT_EQ(pixels["label"], "pixel");
  EXPECT_TRUE(json::parse(choose_live_axis("QZ7-1699", "version=1.2.3", mine, false).event)["calibrated"].get<bool>());
  fs::remove_all(directory);
}

}  // namespace
}  // namespace instrument::view
