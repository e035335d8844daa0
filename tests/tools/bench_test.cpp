// brasswick bench: the server's safety rules, its look document, and a
// preview that matches what render gives, against the running program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "engine/looks.h"
#include "tests/tools/run.h"
#include "tools/bench.h"
#include "tools/options.h"

namespace bwk::cli::test {
namespace {

TEST(BenchHost, OnlyTheLoopbackNamesWithThePort) {
    struct Case {
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1:8123", true},     {"localhost:8123", true},   {"LOCALHOST:8123", true},
        {"[::1]:8123", true},         {"127.0.0.1", false},       {"localhost", false},
        {"127.0.0.1:8124", false},    {"evil.example:8123", false}, {"localhost.evil.example:8123", false},
        {"127.0.0.1:8123.evil", false}, {"127.0.0.2:8123", false}, {"", false},
        {"0.0.0.0:8123", false},      {"127.0.0.1:8123 ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(benchHostAllowed(c.host, 8123), c.ok) << c.host;
}

TEST(BenchOptions, PictureIsOptionalAndThePortChecked) {
    Options o = parseOptions({"bench"});
    EXPECT_TRUE(o.paths.empty());
    EXPECT_EQ(o.port, 0);
    o = parseOptions({"bench", "clip.mov", "--port", "8123"});
    EXPECT_EQ(o.paths, std::vector<std::string>{"clip.mov"});
    EXPECT_EQ(o.port, 8123);
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"bench", "a.png", "b.png"}, "usage: brasswick bench [IMAGE|CLIP] [--port N]"},
        {{"bench", "--port", "65536"}, "--port is a port number from 0 (any free port) to 65535"},
        {{"bench", "--port", "80x"}, "--port is a port number"},
        {{"bench", "--port", "-1"}, "--port is a port number"},
    };
    for (const auto& c : cases) {
        std::string m;
        try {
            parseOptions(c.args);
        } catch (const Failure& f) {
            m = f.what();
        }
        EXPECT_NE(m.find(c.message), std::string::npos) << "got \"" << m << "\", wanted \"" << c.message << "\"";
    }
    EXPECT_NE(usageText().find("brasswick bench [IMAGE|CLIP] [--port N]"), std::string::npos);
}

// Every member of a look, away from its default, survives the document.
TEST(BenchDocument, CarriesTheWholeLook) {
    Params p;
    for (int i = 0; i < kSliderCount; ++i) {
        const Slider& s = kSliders[i];
        p.*kFields[i] = s.min + (s.max - s.min) * (0.137f + 0.011f * static_cast<float>(i % 50));
    }
    p.on[2] = false;
    p.on[6] = false;
    const Section reversed[kSlotCount] = {Section::grain, Section::print, Section::glue,
                                          Section::squash, Section::scatter, Section::offset};
    std::copy(std::begin(reversed), std::end(reversed), p.order);
    for (const int pos : {1, 2}) {
        p.lutPos = pos;
        p.lutAmt = 0.3f;
        const std::string doc = lookDocument(p);
        Params back;
        std::string err;
        ASSERT_TRUE(paramsFromJson(doc, back, &err)) << err;
        for (int i = 0; i < kSliderCount; ++i) EXPECT_EQ(back.*kFields[i], p.*kFields[i]) << kSliders[i].key;
        for (int s = 0; s < kSectionCount; ++s) EXPECT_EQ(back.on[s], p.on[s]) << s;
        EXPECT_TRUE(std::equal(std::begin(p.order), std::end(p.order), back.order));
        EXPECT_EQ(back.lutPos, pos);
        EXPECT_EQ(back.lutAmt, 0.3f);
    }
    p.lutPos = 0;
    EXPECT_EQ(lookDocument(p).find("\"lut\""), std::string::npos);
}

struct Reply {
    int status = 0;
    std::string head, body;
};

// Sends `request` byte for byte to 127.0.0.1:port and reads the whole answer.
Reply raw(int port, const std::string& request) {
    Reply r;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before taking it all
        sent += static_cast<std::size_t>(n);
    }
    std::string all;
    char buf[65536];
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, 30000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = all.find("\r\n\r\n");
    r.head = all.substr(0, end);
    r.body = end == std::string::npos ? std::string() : all.substr(end + 4);
    if (all.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(all.c_str() + 9);
    return r;
}

std::string request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& body = std::string(), const std::string& extra = std::string()) {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The unescaped document of a {"document":"..."} answer.
std::string documentOf(const Reply& r) {
    std::string text;
    const std::string& b = r.body;
    for (std::size_t k = b.find(":\"") + 2; k < b.size() && b[k] != '"'; ++k) {
        if (b[k] == '\\') ++k;
        text += b[k];
    }
    return text;
}

// A bench running on a small picture in the scratch folder.
class BenchTest : public ToolTest {
protected:
    // Makes the footage in the scratch folder and names it; empty to skip.
    virtual std::string footage() {
        // 8 bits, as the preview: render then writes what the bench shows.
        write("chart.png", testPicture(96, 64, Depth::u8));
        return "chart.png";
    }

    void SetUp() override {
        ToolTest::SetUp();
        const std::string source = footage();
        if (source.empty()) return;
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        std::vector<std::string> argv = {BWK_BRASSWICK, "bench", source};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string line;
        pollfd pfd{out[0], POLLIN, 0};
        char c = 0;
        while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 60000) > 0 && ::read(out[0], &c, 1) == 1)
            line += c;
        ::close(out[0]);
        const std::string prefix = "http://127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        port_ = std::atoi(line.c_str() + prefix.size());
        ASSERT_GT(port_, 0);
        host_ = "127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override {
        if (pid_ > 0) {
            // Ctrl-C stops it cleanly.
            ::kill(pid_, SIGINT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ToolTest::TearDown();
    }

    Reply get(const std::string& target, const std::string& host) { return raw(port_, request("GET", target, host)); }
    Reply post(const std::string& target, const std::string& body) {
        return raw(port_, request("POST", target, host_, body));
    }

    pid_t pid_ = -1;
    int port_ = 0;
    std::string host_;
};

TEST_F(BenchTest, ServesThePageAndTheSliderTable) {
    const Reply page = get("/", host_);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("BRASSWICK bench"), std::string::npos);
    EXPECT_EQ(get("/bench.js", host_).status, 200);
    EXPECT_EQ(get("/bench.css", host_).status, 200);
    const Reply info = get("/api/info", host_);
    ASSERT_EQ(info.status, 200);
    for (const Slider& s : kSliders) EXPECT_NE(info.body.find("\"key\":\"" + std::string(s.key) + "\""), std::string::npos);
    for (const LookPreset& l : kBwkPresets) EXPECT_NE(info.body.find("\"" + std::string(l.name) + "\""), std::string::npos);
}

TEST_F(BenchTest, RefusesOtherHostsAndOtherPages) {
    const std::string port = std::to_string(port_);
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "localhost.evil.example:" + port, "127.0.0.1",
                                   "127.0.0.1:1", "example.com:" + port, std::string()}) {
        const Reply r = get("/", host);
        EXPECT_EQ(r.status, 403) << host;
        EXPECT_EQ(r.body.find("BRASSWICK"), std::string::npos) << host;
        EXPECT_EQ(raw(port_, request("POST", "/api/document", host, "{\"params\":{}}")).status, 403) << host;
    }
    EXPECT_EQ(get("/", "localhost:" + port).status, 200);
    EXPECT_EQ(get("/", "[::1]:" + port).status, 200);
    // A page elsewhere that posts to the bench through the user's browser.
    for (const char* extra : {"Origin: http://evil.example\r\n", "Origin: null\r\n", "Sec-Fetch-Site: cross-site\r\n"})
        EXPECT_EQ(raw(port_, request("POST", "/api/document", host_, "{\"params\":{}}", extra)).status, 403) << extra;
    EXPECT_EQ(raw(port_, request("POST", "/api/document", host_, "{\"params\":{}}",
                                 "Origin: http://" + host_ + "\r\n"))
                  .status,
              200);
}

TEST_F(BenchTest, RefusesOversizedAndUnboundedRequests) {
    // Refused on its length alone, before the body is read.
    Reply r = raw(port_, "POST /api/lut?name=big.cube HTTP/1.1\r\nHost: " + host_ +
                             "\r\nConnection: close\r\nContent-Length: 104857600\r\n\r\n");
    EXPECT_EQ(r.status, 413);
    r = post("/api/lut?name=big.cube", std::string(33u << 20, '0'));
    EXPECT_EQ(r.status, 413);
    // Look documents are small.
    r = post("/api/document", "{\"params\":{}}" + std::string(1u << 20, ' '));
    EXPECT_EQ(r.status, 413);
    // A body without a length, headers without end, a second Host.
    r = raw(port_, "POST /api/lut?name=a.cube HTTP/1.1\r\nHost: " + host_ +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 411);
    r = raw(port_, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Filler: " + std::string(40000, 'x') + "\r\n\r\n");
    EXPECT_EQ(r.status, 431);
    r = raw(port_, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(r.status, 400);
}

TEST_F(BenchTest, PathsNeverReachTheFilesystem) {
    writeText("secret.txt", "bwk-secret-contents");
    for (const char* target :
         {"/secret.txt", "/./secret.txt", "/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/%2e%2e/etc/passwd",
          "/../../../../etc/passwd", "//etc/passwd", "/etc/passwd", "/bench.js/../secret.txt",
          "/api/../secret.txt", "/index.html", "/%2fetc%2fpasswd", "/tools/web/bench.js"}) {
        const Reply r = get(target, host_);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("bwk-secret"), std::string::npos) << target;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
    }
}

TEST_F(BenchTest, RefusedDocumentsGiveTheReadersMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"{\"params\":{\"exposure\":}}", "Couldn't parse the JSON"},
        {"[\"params\"]", "Not a JSON object"},
        // The reader takes it; the effect wants "params".
        {"{\"order\":[]}", "The clipboard doesn't hold a look. In the bench, click Copy settings, then try again."},
    };
    for (const Case& c : cases) {
        for (const char* target : {"/api/document", "/api/render"}) {
            const Reply r = post(target, c.text);
            EXPECT_EQ(r.status, 422) << c.text;
            EXPECT_NE(r.body.find(std::string("\"message\":\"") + c.message + "\""), std::string::npos) << r.body;
        }
    }
}

TEST_F(BenchTest, LutUploadGoesThroughTheEffectsReader) {
    std::string cube = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) cube += std::to_string(1 - r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
    Reply ok = post("/api/lut?name=../../flip%0a.cube", cube);
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("\"message\":\"Loaded flip.cube (2-point)"), std::string::npos) << ok.body;
    const Reply bad = post("/api/lut?name=short.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    EXPECT_EQ(bad.status, 422);
    EXPECT_NE(bad.body.find("Couldn't read that LUT: "), std::string::npos) << bad.body;
}

// The copied document, given to render --look-file, gives the pixels of the
// bench's full-frame preview; a smaller width gives a smaller preview.
TEST_F(BenchTest, FullFramePreviewIsWhatRenderGives) {
    const std::string look =
        "{\"params\":{\"grain\":0.2,\"exposure\":0.35,\"halAmt\":0.9},\"modules\":{\"glue\":false},"
        "\"order\":[\"grain\",\"print\",\"glue\",\"squash\",\"scatter\",\"offset\"]}";
    const Reply doc = post("/api/document", look);
    ASSERT_EQ(doc.status, 200) << doc.body;
    const std::string text = documentOf(doc);
    EXPECT_NE(text.find("\"grain\":0.2"), std::string::npos) << text;
    EXPECT_NE(text.find("\"glue\":false"), std::string::npos) << text;
    const Reply png = post("/api/render?time=0.5", text);
    ASSERT_EQ(png.status, 200) << png.body;
    writeText("preview.png", png.body);
    writeText("look.json", text);
    ASSERT_EQ(brasswick({"render", "chart.png", "render.png", "--look-file", "look.json", "--time", "0.5"}).status, 0);
    const Picture a = read("preview.png"), r = read("render.png"), src = read("chart.png");
    EXPECT_EQ(meanDifference(a, r), 0.0);
    EXPECT_GT(meanDifference(a, src), 0.01);
    const Reply small = post("/api/render?width=48", text);
    ASSERT_EQ(small.status, 200);
    writeText("small.png", small.body);
    EXPECT_EQ(read("small.png").w, 48);
}

// A preview that a newer one overtook while it waited is not rendered.
// Another page (or the same page reloaded) numbers its own.
TEST_F(BenchTest, StalePreviewsAreDropped) {
    EXPECT_EQ(post("/api/render?client=a&seq=5", "{\"params\":{}}").status, 200);
    EXPECT_EQ(post("/api/render?client=a&seq=4", "{\"params\":{}}").status, 409);
    EXPECT_EQ(post("/api/render?client=b&seq=1", "{\"params\":{}}").status, 200);
    EXPECT_EQ(post("/api/render?client=a&seq=6", "{\"params\":{}}").status, 200);
}

// A bench on a clip: the scrubber's time picks the clip's frame, as render
// numbers them.
class BenchClipTest : public BenchTest {
protected:
    std::string footage() override {
        if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) return std::string();
        const Outcome r = runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=24",
                                      "-frames:v", "6", "-c:v", "ffv1", "clip.mkv"},
                                     dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        return "clip.mkv";
    }
};

TEST_F(BenchClipTest, TimePicksTheFrameRenderRenders) {
    if (port_ == 0) GTEST_SKIP() << "ffmpeg is not installed";
    const Reply info = get("/api/info", host_);
    EXPECT_NE(info.body.find("\"frames\":6,\"still\":false,\"fps\":24"), std::string::npos) << info.body;
    const std::string text = documentOf(post("/api/document", "{\"params\":{\"grain\":0.15,\"jitter\":0.5}}"));
    writeText("look.json", text);
    // 0.1 s at 24 fps is frame 2.
    const Reply png = post("/api/render?time=0.1", text);
    ASSERT_EQ(png.status, 200) << png.body;
    writeText("preview.png", png.body);
    ASSERT_EQ(brasswick({"render", "clip.mkv", "f.%04d.png", "--frames", "2-2", "--look-file", "look.json", "-q"}).status,
              0);
    EXPECT_EQ(meanDifference(read("preview.png"), read("f.0002.png")), 0.0);
    const Reply first = post("/api/render?time=0", text);
    writeText("first.png", first.body);
    EXPECT_GT(meanDifference(read("first.png"), read("preview.png")), 0.001);
}

}  // namespace
}  // namespace bwk::cli::test
