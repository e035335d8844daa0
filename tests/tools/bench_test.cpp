// brasswick bench: the server's safety rules, its look document, and a
// preview that matches what render gives, against the running program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/looks.h"
#include "tests/tools/run.h"
#include "tools/bench/bench.h"
#include "tools/bench/bench_http.h"
#include "tools/cli/options.h"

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

// What a loaded document loses, said in one line each; the effect's reader
// still decides (the notes only describe it).
TEST(BenchDocument, NotesSayWhatWasClampedIgnoredOrDefaulted) {
    struct Case {
        const char* text;
        std::vector<std::string> notes;  // each must appear
        std::size_t count;               // and no more than these
    };
    const std::string all = lookDocument(Params{});
    const Case cases[] = {
        {all.c_str(), {}, 0},
        {"{\"params\":{\"exposure\":10}}",
         {"exposure 10 is outside -3 to 3: clamped to 3", "60 sliders not named: they take their defaults"}, 2},
        {"{\"params\":{\"Exposure\":1,\"grain\":\"0.2\",\"exposure\":1e39}}",
         {"\"Exposure\" is not a slider: ignored", "grain is text, not a number: ignored",
          "exposure 1e+39 is outside -3 to 3: clamped to 3"},
         4},
        {"{\"params\":{},\"order\":[\"grain\",\"grain\"]}",
         {"\"order\" names 2 sections, not 6: the natural order is used"}, 2},
        {"{\"params\":{},\"order\":[\"grain\",\"grain\",\"print\",\"glue\",\"squash\",\"scatter\"]}",
         {"\"order\" repeats grain: each section runs once, the ones left out in their natural places"}, 2},
        {"{\"params\":{},\"modules\":{\"Grain\":false,\"glue\":0},\"colour\":1}",
         {"modules: \"Grain\" is not a section: ignored", "modules: glue is a number, not true or false: ignored",
          "\"colour\" is not part of a look document: ignored"},
         4},
        {"{\"params\":{},\"lut\":{\"position\":\"Before\",\"amount\":2,\"file\":\"warm.cube\"}}",
         {"lut position \"Before\" is read as \"after\"", "lut amount 2 is outside 0 to 1: clamped to 1"}, 3},
        {"{\"params\":{\"exposure\":}}", {}, 0},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> notes = lookNotes(c.text);
        std::string got;
        for (const std::string& n : notes) got += n + " | ";
        for (const std::string& want : c.notes)
            EXPECT_NE(std::find(notes.begin(), notes.end(), want), notes.end()) << c.text << "\n got: " << got;
        EXPECT_EQ(notes.size(), c.count) << c.text << "\n got: " << got;
    }
}

// The copied document names its .cube where the effect does not look, and
// the effect takes it as it takes the same document without the name.
TEST(BenchDocument, NamesTheLutTheEffectIgnores) {
    Params p;
    p.lutPos = 2;
    p.lutAmt = 0.5f;
    const std::string named = lookDocument(p, "warm \"1\".cube");
    Params a, b;
    const LookReading withName = readLookDocument(named, a), without = readLookDocument(lookDocument(p), b);
    EXPECT_EQ(withName.lutFile, "warm \"1\".cube");
    EXPECT_EQ(without.lutFile, "");
    ASSERT_TRUE(withName.ok);
    ASSERT_TRUE(without.ok);
    EXPECT_EQ(a.lutPos, b.lutPos);
    EXPECT_EQ(a.lutAmt, b.lutAmt);
    EXPECT_TRUE(lookNotes(named).empty());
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

// A preview answer (opaque RGBA bytes, X-Bench-Size: WxH) as a picture.
Picture previewOf(const Reply& r) {
    Picture p;
    const auto at = r.head.find("X-Bench-Size: ");
    if (at == std::string::npos || std::sscanf(r.head.c_str() + at + 14, "%dx%d", &p.w, &p.h) != 2) return p;
    if (r.body.size() != static_cast<std::size_t>(p.w) * p.h * 4) return Picture();
    p.px.resize(r.body.size());
    for (std::size_t i = 0; i < r.body.size(); ++i) p.px[i] = static_cast<unsigned char>(r.body[i]) / 255.0f;
    return p;
}

// A picture as 8-bit values, to compare pictures that went through 8 bits.
std::vector<int> bytesOf(const Picture& p) {
    std::vector<int> b(p.px.size());
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int>(std::lround(p.px[i] * 255.0f));
    return b;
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
            // Ctrl-C stops it, with the status of a command ended by Ctrl-C.
            ::kill(pid_, SIGINT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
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
        // The reader takes it; the effect wants "params". The bench says so
        // in its own words, not the effect's clipboard message.
        {"{\"order\":[]}", "This is not a look document: it has no \\\"params\\\" member. Copy settings makes one"},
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
    const Reply full = post("/api/render?time=0.5", text);
    ASSERT_EQ(full.status, 200) << full.body;
    writeText("look.json", text);
    ASSERT_EQ(brasswick({"render", "chart.png", "render.png", "--look-file", "look.json", "--time", "0.5"}).status, 0);
    const Picture a = previewOf(full), r = read("render.png"), src = read("chart.png");
    ASSERT_EQ(a.w, 96);
    EXPECT_EQ(bytesOf(a), bytesOf(r));
    EXPECT_GT(meanDifference(a, src), 0.01);
    // The source as the split shows it: the picture itself.
    EXPECT_EQ(bytesOf(previewOf(get("/api/source", host_))), bytesOf(src));
    // Drafts: a smaller width gives a smaller picture, the same twice over
    // (the scaled source is kept), and the full frame after it is unchanged.
    const Reply small = post("/api/render?width=48", text);
    ASSERT_EQ(small.status, 200);
    EXPECT_EQ(previewOf(small).w, 48);
    EXPECT_EQ(previewOf(small).h, 32);
    EXPECT_EQ(bytesOf(previewOf(post("/api/render?width=48", text))), bytesOf(previewOf(small)));
    EXPECT_EQ(bytesOf(previewOf(post("/api/render?time=0.5", text))), bytesOf(r));
    // Zoomed in: a rectangle of the full frame, cut at the frame's edge, is
    // the same rectangle of what render writes; the source's too.
    const auto cut = [](const Picture& p, int x, int y, int w, int h) {
        Picture c;
        c.w = w;
        c.h = h;
        for (int v = y; v < y + h; ++v)
            c.px.insert(c.px.end(), p.px.begin() + (static_cast<std::size_t>(v) * p.w + x) * 4,
                        p.px.begin() + (static_cast<std::size_t>(v) * p.w + x + w) * 4);
        return c;
    };
    const Reply part = post("/api/render?time=0.5&region=70,9,40,30", text);
    ASSERT_EQ(part.status, 200) << part.body;
    EXPECT_NE(part.head.find("X-Bench-Region: 70,9"), std::string::npos) << part.head;
    const Picture region = previewOf(part);
    ASSERT_EQ(region.w, 26);
    ASSERT_EQ(region.h, 30);
    EXPECT_EQ(bytesOf(region), bytesOf(cut(r, 70, 9, 26, 30)));
    EXPECT_EQ(bytesOf(previewOf(get("/api/source?region=3,4,5,6", host_))), bytesOf(cut(src, 3, 4, 5, 6)));
    // Fitted to a smaller view: the full render, each pixel the mean of the
    // bytes it covers (rounded half up), the source likewise; never wider
    // than the frame.
    const auto halved = [](const Picture& p) {
        const std::vector<int> b = bytesOf(p);
        std::vector<int> h;
        for (int y = 0; y < p.h / 2; ++y)
            for (int x = 0; x < p.w / 2; ++x)
                for (int c = 0; c < 4; ++c) {
                    int sum = 0;
                    for (int v = 0; v < 2; ++v)
                        for (int u = 0; u < 2; ++u) sum += b[((2 * y + v) * p.w + 2 * x + u) * 4 + c];
                    h.push_back((2 * sum + 4) / 8);
                }
        return h;
    };
    const Reply fitted = post("/api/render?time=0.5&shown=48", text);
    ASSERT_EQ(fitted.status, 200) << fitted.body;
    ASSERT_EQ(previewOf(fitted).w, 48);
    ASSERT_EQ(previewOf(fitted).h, 32);
    EXPECT_EQ(bytesOf(previewOf(fitted)), halved(r));
    EXPECT_EQ(bytesOf(previewOf(get("/api/source?shown=48", host_))), halved(src));
    EXPECT_EQ(bytesOf(previewOf(post("/api/render?time=0.5&shown=500", text))), bytesOf(r));
    for (const char* bad : {"region=1,2,3", "region=1,2,3,4,5", "region=-1,0,4,4", "region=0,0,0,4", "region=96,0,4,4",
                            "region=0,0,4,4&width=48", "region=0,0,4,4&shown=48", "shown=x"})
        EXPECT_NE(post(std::string("/api/render?") + bad, text).status, 200) << bad;
}

// Zoomed in, only the part in view goes through the effect's last pass:
// every part, at the corners and edges as in the middle, is the same part of
// the full frame, for the built-in looks, with a LUT on either side, grain
// at a later frame time and the grain-only view.
TEST_F(BenchTest, PartsInViewAreThePartsOfTheFullFrame) {
    std::string cube = "LUT_3D_SIZE 3\n";
    for (int b = 0; b < 3; ++b)
        for (int g = 0; g < 3; ++g)
            for (int r = 0; r < 3; ++r)
                cube += std::to_string(0.1 + 0.4 * r) + " " + std::to_string(0.5 * g * 0.9) + " " +
                        std::to_string(0.5 * b * 0.8 + 0.1) + "\n";
    ASSERT_EQ(post("/api/lut?name=warm.cube", cube).status, 200);
    std::vector<std::string> looks;
    for (const LookPreset& preset : kBwkPresets) looks.push_back(preset.doc);
    looks.push_back(R"({"params":{"grain":0.3},"lut":{"position":"before","amount":0.8}})");
    looks.push_back(R"({"params":{"grain":0.3,"halAmt":1},"lut":{"position":"after","amount":1}})");
    looks.push_back(R"({"params":{"grain":0.2},"order":["squash","print","grain","glue","scatter","offset"]})");
    struct Part {
        int x, y, w, h;
    };
    const Part parts[] = {{0, 0, 20, 12}, {76, 0, 20, 9}, {0, 50, 31, 14}, {80, 48, 16, 16},
                          {30, 20, 37, 25}, {0, 0, 96, 64}, {95, 63, 1, 1}};
    for (const std::string& look : looks) {
        for (const char* extra : {"", "&grainOnly=1"}) {
            const std::string q = std::string("/api/render?time=1.25") + extra;
            const Reply full = post(q, look);
            ASSERT_EQ(full.status, 200) << look << full.body;
            const Picture whole = previewOf(full);
            ASSERT_EQ(whole.w, 96);
            for (const Part& r : parts) {
                // The effect's working buffers left holding another frame's grain.
                ASSERT_EQ(post("/api/render?time=0.25" + std::string(extra), look).status, 200);
                const Reply part = post(q + "&region=" + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                                            std::to_string(r.w) + "," + std::to_string(r.h),
                                        look);
                ASSERT_EQ(part.status, 200) << part.body;
                const Picture got = previewOf(part);
                ASSERT_EQ(got.w, r.w);
                ASSERT_EQ(got.h, r.h);
                FrameValues want;
                for (int v = r.y; v < r.y + r.h; ++v)
                    want.insert(want.end(), whole.px.begin() + (static_cast<std::size_t>(v) * whole.w + r.x) * 4,
                                whole.px.begin() + (static_cast<std::size_t>(v) * whole.w + r.x + r.w) * 4);
                EXPECT_EQ(got.px, want) << look << extra << " at " << r.x << "," << r.y;
            }
        }
    }
}

// The source's colour space chosen on the page: the preview is what render
// gives with the same --input-space, and a name the config lacks is refused.
TEST_F(BenchTest, InputSpaceMatchesRender) {
    const Reply info = get("/api/info", host_);
    ASSERT_EQ(info.status, 200);
    EXPECT_NE(info.body.find("\"inputSpace\":\"display\""), std::string::npos) << info.body;
    EXPECT_NE(info.body.find("\"ARRI LogC3 (EI800) AWG\""), std::string::npos);
    EXPECT_EQ(post("/api/space", "no such space").status, 400);
    const Reply chosen = post("/api/space", "logc3");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_NE(chosen.body.find("ARRI LogC3 (EI800) AWG"), std::string::npos) << chosen.body;
    const std::string look = documentOf(post("/api/document", "{\"params\":{\"grain\":0}}"));
    const Reply full = post("/api/render?time=0.5", look);
    ASSERT_EQ(full.status, 200) << full.body;
    writeText("look.json", look);
    ASSERT_EQ(brasswick({"render", "chart.png", "render.png", "--look-file", "look.json", "--time", "0.5",
                         "--input-space", "logc3"})
                  .status,
              0);
    ASSERT_EQ(brasswick({"render", "chart.png", "plain.png", "--look-file", "look.json", "--time", "0.5"}).status, 0);
    EXPECT_EQ(bytesOf(previewOf(full)), bytesOf(read("render.png")));
    EXPECT_GT(meanDifference(previewOf(full), read("plain.png")), 0.01);
}

// A request must arrive whole within the deadline: one dribbled a byte at a
// time is cut off, with no answer, while a prompt one is served.
TEST(BenchServer, AWholeRequestHasADeadline) {
    http::Server svr;
    svr.requestDeadlineMs = 300;
    svr.get("/", [](const http::Request&, http::Response& res) { res.set("ok", "text/plain"); });
    const int port = svr.bind(0);
    volatile std::sig_atomic_t stop = 0;
    std::thread server([&] { svr.serve(stop); });
    const auto connectTo = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\n";
    const int fd = connectTo();
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    bool closed = false;
    for (std::size_t k = 0; k < req.size() && !closed; ++k) {
        if (::send(fd, &req[k], 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) closed = true;
            else got.append(buf, static_cast<std::size_t>(n));
        }
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
    // A whole request at once is answered.
    const int ok = connectTo();
    ::send(ok, req.data(), req.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[256];
    pollfd p{ok, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::recv(ok, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ok);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    stop = 1;
    server.join();
}

// A document copied with a LUT placed names the .cube; render warns in one
// line when such a document comes without --lut, and says nothing with it.
TEST_F(BenchTest, CopiedDocumentNamesItsLutAndRenderWarnsWithoutIt) {
    std::string cube = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) cube += std::to_string(1 - r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
    writeText("flip.cube", cube);
    ASSERT_EQ(post("/api/lut?name=flip.cube", cube).status, 200);
    const Reply doc = post("/api/document", "{\"params\":{},\"lut\":{\"position\":\"after\",\"amount\":1}}");
    ASSERT_EQ(doc.status, 200) << doc.body;
    const std::string text = documentOf(doc);
    EXPECT_NE(text.find("\"file\":\"flip.cube\""), std::string::npos) << text;
    writeText("look.json", text);
    Outcome r = brasswick({"render", "chart.png", "a.png", "--look-file", "look.json", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "brasswick: warning: look.json was made with the LUT flip.cube; without --lut it renders with no LUT\n");
    r = brasswick({"render", "chart.png", "b.png", "--look-file", "look.json", "--lut", "flip.cube", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Not placed: no name, no warning.
    const std::string off = documentOf(post("/api/document", "{\"params\":{}}"));
    EXPECT_EQ(off.find("flip.cube"), std::string::npos) << off;
}

// A look saved by render --save-look is the bench's own document: the bench
// reads it back to the same text and renders it as render did.
TEST_F(BenchTest, SavedLookIsTheBenchsDocument) {
    std::string cube = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) cube += std::to_string(1 - r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
    writeText("flip.cube", cube);
    const Outcome saved = brasswick({"render", "chart.png", "cli.png", "--look", "Night halation", "--set", "grain=0.2",
                                     "--off", "glue", "--order", "grain,print", "--lut", "flip.cube", "--lut-position",
                                     "before", "--lut-amount", "0.5", "--time", "0.5", "--save-look", "saved.json", "-q"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    std::ifstream f(path("saved.json"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    ASSERT_EQ(post("/api/lut?name=flip.cube", cube).status, 200);
    const Reply doc = post("/api/document", text);
    ASSERT_EQ(doc.status, 200) << doc.body;
    EXPECT_EQ(documentOf(doc), text);
    const Reply full = post("/api/render?time=0.5", text);
    ASSERT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(bytesOf(previewOf(full)), bytesOf(read("cli.png")));
}

// Many connections that send their request a byte at a time do not keep
// the page out: the slowest are dropped to make room.
TEST_F(BenchTest, SlowConnectionsAreDroppedNotTheRest) {
    const auto connectTo = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    std::vector<int> slow;
    for (int k = 0; k < 40; ++k) {
        slow.push_back(connectTo());
        ::send(slow.back(), "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int k = 0; k < 3; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/api/info", host_).status, 200) << "request " << k;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    // The ones beyond the limit, and one more to let the first request in:
    // each dropped (its connection ended) or, when it came before the
    // server had started reading any of the others (a loaded machine),
    // told "busy" at once; none left hanging.
    int dropped = 0;
    for (const int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        char head[12] = {};
        if (::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::recv(fd, head, sizeof head, MSG_DONTWAIT);
            if (n <= 0 || std::string(head, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503")) ++dropped;
        }
        ::close(fd);
    }
    EXPECT_GE(dropped, 8 + 1);
}

// A full frame carries the scope asked for after its pixels: counts of the
// frame's pixels (the part in view for a region), as the header names them;
// drafts carry none.
TEST_F(BenchTest, ScopesFollowTheFullFramesPixels) {
    struct Case {
        const char* query;
        int w, h, perPixel;
    };
    // The chart is 96 x 64; a region 40 x 20.
    for (const Case& c : {Case{"scope=histogram", 256, 4, 4}, Case{"scope=waveform", 96, 256, 1},
                          Case{"scope=parade", 288, 256, 3}, Case{"scope=vectorscope", 256, 256, 1},
                          Case{"scope=waveform&region=10,20,40,20", 40, 256, 1}}) {
        const Reply r = post(std::string("/api/render?") + c.query, "{\"params\":{}}");
        ASSERT_EQ(r.status, 200) << c.query << r.body;
        const auto at = r.head.find("X-Bench-Scope: ");
        ASSERT_NE(at, std::string::npos) << c.query;
        int sw = 0, sh = 0, pw = 0, ph = 0;
        ASSERT_EQ(std::sscanf(r.head.c_str() + r.head.find(' ', at + 15), " %dx%d", &sw, &sh), 2);
        ASSERT_EQ(std::sscanf(r.head.c_str() + r.head.find("X-Bench-Size: ") + 14, "%dx%d", &pw, &ph), 2);
        EXPECT_EQ(sw, c.w) << c.query;
        EXPECT_EQ(sh, c.h) << c.query;
        ASSERT_EQ(r.body.size(), static_cast<std::size_t>(pw) * ph * 4 + static_cast<std::size_t>(sw) * sh * 4) << c.query;
        std::uint64_t total = 0;
        for (std::size_t i = static_cast<std::size_t>(pw) * ph * 4; i < r.body.size(); i += 4) {
            std::uint32_t v = 0;
            std::memcpy(&v, r.body.data() + i, 4);
            total += v;
        }
        EXPECT_EQ(total, static_cast<std::uint64_t>(pw) * ph * c.perPixel) << c.query;
    }
    const Reply draft = post("/api/render?scope=histogram&width=32", "{\"params\":{}}");
    EXPECT_EQ(draft.head.find("X-Bench-Scope"), std::string::npos);
    EXPECT_EQ(post("/api/render?scope=rainbow", "{\"params\":{}}").status, 400);
}

// A preview that a newer one overtook while it waited is not rendered.
// Another page (or the same page reloaded) numbers its own.
TEST_F(BenchTest, StalePreviewsAreDropped) {
    EXPECT_EQ(post("/api/render?client=a&seq=5", "{\"params\":{}}").status, 200);
    EXPECT_EQ(post("/api/render?client=a&seq=4", "{\"params\":{}}").status, 204);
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
    const Reply frame2 = post("/api/render?time=0.1", text);
    ASSERT_EQ(frame2.status, 200) << frame2.body;
    ASSERT_EQ(brasswick({"render", "clip.mkv", "f.%04d.png", "--frames", "2-2", "--look-file", "look.json", "-q"}).status,
              0);
    EXPECT_EQ(bytesOf(previewOf(frame2)), bytesOf(read("f.0002.png")));
    const Reply first = post("/api/render?time=0", text);
    EXPECT_GT(meanDifference(previewOf(first), previewOf(frame2)), 0.001);
}

// Frames by their index, and times written with six decimals (as k / 24
// is) land on their own frame, never the one before; the answer names it.
TEST_F(BenchClipTest, FramesByIndexAndRoundedTimesNeverRepeat) {
    if (port_ == 0) GTEST_SKIP() << "ffmpeg is not installed";
    std::vector<std::string> seen;
    for (int k = 0; k < 6; ++k) {
        char t[32];
        std::snprintf(t, sizeof t, "%.6f", k / 24.0);
        const Reply byIndex = post("/api/render?frame=" + std::to_string(k), "{\"params\":{}}");
        const Reply byTime = post(std::string("/api/render?time=") + t, "{\"params\":{}}");
        ASSERT_EQ(byIndex.status, 200) << byIndex.body;
        EXPECT_NE(byIndex.head.find("X-Bench-Frame: " + std::to_string(k) + "\r\n"), std::string::npos) << byIndex.head;
        EXPECT_NE(byTime.head.find("X-Bench-Frame: " + std::to_string(k) + "\r\n"), std::string::npos) << t;
        EXPECT_EQ(byIndex.body, byTime.body) << "frame " << k;
        for (const std::string& before : seen) EXPECT_NE(before, byIndex.body) << "frame " << k << " repeats";
        seen.push_back(byIndex.body);
    }
    // Past the end: the last frame held.
    EXPECT_NE(post("/api/render?frame=99", "{\"params\":{}}").head.find("X-Bench-Frame: 5\r\n"), std::string::npos);
}

}  // namespace
}  // namespace bwk::cli::test
