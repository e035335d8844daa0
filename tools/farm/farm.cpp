#include "tools/farm/farm.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/json.h"
#include "tools/cli/interrupt.h"
#include "tools/cli/options.h"
#include "tools/cli/text.h"
#include "tools/colour/colour.h"
#include "tools/media/clip.h"
#include "tools/media/media.h"
#include "tools/render/job.h"
#include "tools/render/progress.h"
#include "tools/farm/slurm.h"

namespace bwk::cli {

namespace {

namespace fs = std::filesystem;

const char* const kUsage =
    "usage: brasswick farm render INPUT OUTPUT [render options] [--chunk N] [--partition P] [--sbatch ARG]...\n"
    "                                [--single-encode] [--wait] [--dry-run]\n"
    "       brasswick farm status JOB\n"
    "       brasswick farm retry JOB [--overwrite] [--wait] [--dry-run]\n"
    "       brasswick farm list\n"
    "       brasswick farm cancel JOB\n"
    "status exits 0 when the output is written or nothing has failed yet, 1 when the job failed,\n"
    "was cancelled or is lost; retry runs the failed chunks again, then the last step (or only it); with --overwrite the last step\n"
    "replaces a target that appeared while the job ran. list shows the jobs submitted from here with their\n"
    "state; cancel cancels a job's Slurm jobs and removes its staging folder.\n";

// Options that only shape the encoding of a clip target: the chunks of a clip
// are lossless, and these apply where the chunks are joined.
bool isOutputSetting(const std::string& name) { return farmUse(name) == FarmUse::encoding; }

// ---------------------------------------------------------------- text

// One word for the shell, whatever it holds: in single quotes, with each
// single quote written as '\''.
std::string shellQuote(const std::string& s) {
    // Plain words stay as they are, for a readable script.
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./=:,+@%-", c) != nullptr;
        }))
        return s;
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// Text for a comment line of a script: control characters (a newline would
// end the comment) become '?'.
std::string commentSafe(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return r;
}

std::string nowUtc() {
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

bool allDigits(const std::string& s) {
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---------------------------------------------------------------- files

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string lastLine(const std::string& text) {
    std::string last;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) last = line;
    }
    return last;
}

void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) throw Failure("can't make " + path + ": " + std::strerror(errno));
}

// The folder where `brasswick farm status JOB` finds a job's staging folder by its id.
std::string registryFolder() {
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') return std::string(s) + "/brasswick/farm";
    if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h) + "/.local/state/brasswick/farm";
    return {};
}

// ---------------------------------------------------------------- the manifest

struct Chunk {
    long first = 0, last = 0;  // frame numbers (sequence) or indices (clip), inclusive
    long count = 0;            // frames it renders
};

struct Manifest {
    std::string version;   // the effect's name and version
    std::string created;
    std::string program;   // the brasswick every task runs
    std::string input, output;
    std::string record;    // the job's record, in the submitting user's own folder
    bool clipSource = false, clipTarget = false, overwrite = false;
    bool audio = false;    // a clip source with sound
    Rate rate;
    // Clip targets: "copy", each chunk encoded in the clip's own settings and
    // the chunks joined by copying their packets; or "encode" (--single-encode),
    // lossless chunks encoded once into the clip by the last step.
    std::string join;
    std::string intermediate;          // join "encode": "ffv1" (16-bit) or "exr" (float) chunks
    OutputSource source;               // clip targets: what the output settings follow
    std::vector<std::string> options;  // the render options, LUT and look files replaced by their copies
    std::vector<Chunk> chunks;         // chunk k is array task k + 1
    std::vector<std::pair<long, long>> jobs;  // (array job or 0, finishing job), oldest first

    long frames() const {
        long n = 0;
        for (const Chunk& c : chunks) n += c.count;
        return n;
    }
};

std::string manifestText(const Manifest& m) {
    std::string t = "{\n";
    t += "  \"program\": \"brasswick farm\",\n";
    t += "  \"version\": " + jsonString(m.version) + ",\n";
    t += "  \"created\": " + jsonString(m.created) + ",\n";
    t += "  \"brasswick\": " + jsonString(m.program) + ",\n";
    t += "  \"input\": " + jsonString(m.input) + ",\n";
    t += "  \"output\": " + jsonString(m.output) + ",\n";
    t += "  \"record\": " + jsonString(m.record) + ",\n";
    t += std::string("  \"source\": \"") + (m.clipSource ? "clip" : "sequence") + "\",\n";
    t += std::string("  \"target\": \"") + (m.clipTarget ? "clip" : "sequence") + "\",\n";
    t += std::string("  \"overwrite\": ") + (m.overwrite ? "true" : "false") + ",\n";
    t += std::string("  \"audio\": ") + (m.audio ? "true" : "false") + ",\n";
    t += "  \"rate\": [" + std::to_string(m.rate.num) + ", " + std::to_string(m.rate.den) + "],\n";
    t += "  \"join\": " + jsonString(m.join) + ",\n";
    t += "  \"intermediate\": " + jsonString(m.intermediate) + ",\n";
    t += "  \"output_source\": {\"codec\": " + jsonString(m.source.codec) + ", \"profile\": " +
         jsonString(m.source.profile) + ", \"pix_fmt\": " + jsonString(m.source.pixFmt) +
         ", \"depth\": " + std::to_string(static_cast<int>(m.source.depth)) +
         ", \"alpha\": " + (m.source.alpha ? "true" : "false") + "},\n";
    t += "  \"options\": [";
    for (std::size_t k = 0; k < m.options.size(); ++k) t += (k ? ", " : "") + jsonString(m.options[k]);
    t += "],\n  \"chunks\": [";
    for (std::size_t k = 0; k < m.chunks.size(); ++k)
        t += std::string(k ? ", " : "") + "[" + std::to_string(m.chunks[k].first) + ", " +
             std::to_string(m.chunks[k].last) + ", " + std::to_string(m.chunks[k].count) + "]";
    t += "],\n  \"jobs\": [";
    for (std::size_t k = 0; k < m.jobs.size(); ++k)
        t += std::string(k ? ", " : "") + "[" + std::to_string(m.jobs[k].first) + ", " +
             std::to_string(m.jobs[k].second) + "]";
    t += "]\n}\n";
    return t;
}

// The JSON text `text` of `path`, an object, its strings written by
// jsonString (escapes translated).
J readObject(const std::string& path, const std::string& text, const std::string& what) {
    J root;
    try {
        JP p{&text, 0, 0};
        p.escapes = true;
        if (p.val(root) && root.kind == J::object) return root;
    } catch (const std::exception&) {
    }
    throw Failure("can't read " + path + ": it is not " + what);
}

Manifest manifestFrom(const J& root, const std::string& path) {
    const auto bad = [&] { return Failure("can't read " + path + ": it is not a farm job's manifest"); };
    if (root.kind != J::object) throw bad();
    auto field = [&](const char* key, std::int32_t kind) -> const J& {
        auto it = root.obj.find(key);
        if (it == root.obj.end() || it->second.kind != kind) throw bad();
        return it->second;
    };
    auto whole = [&](const J& j) {
        if (j.kind != J::number || j.num != std::floor(j.num) || std::fabs(j.num) > 1e15) throw bad();
        return static_cast<long>(j.num);
    };
    Manifest m;
    if (field("program", J::string).str != "brasswick farm") throw bad();
    m.version = field("version", J::string).str;
    m.created = field("created", J::string).str;
    m.program = field("brasswick", J::string).str;
    m.input = field("input", J::string).str;
    m.output = field("output", J::string).str;
    m.record = field("record", J::string).str;
    m.clipSource = field("source", J::string).str == "clip";
    m.clipTarget = field("target", J::string).str == "clip";
    m.overwrite = field("overwrite", J::boolean).flag;
    m.audio = field("audio", J::boolean).flag;
    const J& rate = field("rate", J::array);
    if (rate.arr.size() != 2) throw bad();
    m.rate = {whole(rate.arr[0]), whole(rate.arr[1])};
    if (m.rate.num <= 0 || m.rate.den <= 0) throw bad();
    // Jobs submitted before chunks were encoded apart: encoded once.
    if (auto it = root.obj.find("join"); it == root.obj.end()) m.join = m.clipTarget ? "encode" : "";
    else if (it->second.kind == J::string) m.join = it->second.str;
    else throw bad();
    if (m.clipTarget && m.join != "copy" && m.join != "encode") throw bad();
    m.intermediate = field("intermediate", J::string).str;
    {
        const J& os = field("output_source", J::object);
        auto member = [&](const char* key, std::int32_t kind) -> const J& {
            auto it = os.obj.find(key);
            if (it == os.obj.end() || it->second.kind != kind) throw bad();
            return it->second;
        };
        m.source.codec = member("codec", J::string).str;
        m.source.profile = member("profile", J::string).str;
        m.source.pixFmt = member("pix_fmt", J::string).str;
        const long depth = whole(member("depth", J::number));
        if (depth < 0 || depth > static_cast<long>(Depth::f32)) throw bad();
        m.source.depth = static_cast<Depth>(depth);
        m.source.alpha = member("alpha", J::boolean).flag;
    }
    for (const J& o : field("options", J::array).arr) {
        if (o.kind != J::string) throw bad();
        m.options.push_back(o.str);
    }
    for (const J& c : field("chunks", J::array).arr) {
        if (c.kind != J::array || c.arr.size() != 3) throw bad();
        m.chunks.push_back({whole(c.arr[0]), whole(c.arr[1]), whole(c.arr[2])});
    }
    for (const J& j : field("jobs", J::array).arr) {
        if (j.kind != J::array || j.arr.size() != 2) throw bad();
        m.jobs.emplace_back(whole(j.arr[0]), whole(j.arr[1]));
    }
    if (m.chunks.empty()) throw bad();
    return m;
}

void writeManifest(const std::string& stage, const Manifest& m) {
    writeFile(stage + "/manifest.json", manifestText(m), 0600);
}

// ---------------------------------------------------------------- the job's record

// What the submitting user's own state folder keeps of a job, outside the
// shared staging folder: the manifest as submitted and the staging folder
// made for it (its path, owner and inode number). Beside it the last step
// writes the job's result ("RECORD.result"): "written" once the output is in
// place, or "failed" with the reason. Only these say a job has finished.
struct Record {
    std::string path;
    std::string stage;
    unsigned long long inode = 0;
    long uid = 0;
    Manifest m;
};

struct Result {
    std::string state;  // "written", "failed", "cancelled", or empty: none yet
    std::string reason;
};

std::string recordText(const Record& r) {
    return "{\n\"program\": \"brasswick farm record\",\n\"stage\": " + jsonString(r.stage) +
           ",\n\"uid\": " + std::to_string(r.uid) + ",\n\"inode\": \"" + std::to_string(r.inode) +
           "\",\n\"manifest\": " + manifestText(r.m) + "}\n";
}

Record readRecord(const std::string& path) {
    const std::optional<std::string> text = readFile(path);
    if (!text) throw Failure("can't read the job's record " + path + ": " + std::strerror(errno));
    const J root = readObject(path, *text, "a farm job's record");
    const auto bad = [&] { return Failure("can't read " + path + ": it is not a farm job's record"); };
    auto field = [&](const char* key, std::int32_t kind) -> const J& {
        auto it = root.obj.find(key);
        if (it == root.obj.end() || it->second.kind != kind) throw bad();
        return it->second;
    };
    if (field("program", J::string).str != "brasswick farm record") throw bad();
    Record r;
    r.path = path;
    r.stage = field("stage", J::string).str;
    r.uid = static_cast<long>(field("uid", J::number).num);
    const std::string inode = field("inode", J::string).str;
    if (!allDigits(inode)) throw bad();
    r.inode = std::stoull(inode);
    r.m = manifestFrom(field("manifest", J::object), path);
    return r;
}

void writeRecord(const Record& r) { writeFile(r.path, recordText(r), 0600, true); }

Result readResult(const Record& r) {
    Result result;
    const std::optional<std::string> text = readFile(r.path + ".result");
    if (!text) return result;
    std::istringstream s(*text);
    std::getline(s, result.state);
    std::getline(s, result.reason);
    if (result.state != "written" && result.state != "failed" && result.state != "cancelled") {
        result.state = "failed";
        result.reason = r.path + ".result is damaged";
    }
    return result;
}

void writeResult(const Record& r, const std::string& state, const std::string& reason) {
    std::string line = reason;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    writeFile(r.path + ".result", state + "\n" + line + "\n", 0600, true);
}

// The folder where `brasswick farm status JOB` finds a job's record by its
// id: this user's own, refused when others can write to it.
std::string registry() {
    const std::string reg = registryFolder();
    if (reg.empty()) throw Failure("the farm keeps each job's record in your state folder: set HOME or XDG_STATE_HOME");
    std::error_code ec;
    if (fs::create_directories(reg, ec)) fs::permissions(reg, fs::perms::owner_all, ec);
    struct stat st {};
    if (::stat(reg.c_str(), &st) != 0) throw Failure("can't make " + reg + ": " + std::strerror(errno));
    if (st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
        throw Failure("can't keep the farm's job records in " + reg + ": others can write to it");
    return reg;
}

// A new record's name, reserved in the registry.
std::string newRecordPath() {
    std::string path = registry() + "/job-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw Failure("can't make a job record in " + registry() + ": " + std::strerror(errno));
    ::close(fd);
    return path;
}

// ---------------------------------------------------------------- the staging folder

// A staging folder opened once and held: `at` names it through the open
// descriptor ("/proc/PID/fd/N", for this process and the ones it starts), so
// that whatever takes its path's place later is never read or written.
struct HeldStage {
    int fd = -1;
    std::string at;
    unsigned long long inode = 0;
    HeldStage() = default;
    HeldStage(HeldStage&& o) noexcept : fd(o.fd), at(std::move(o.at)), inode(o.inode) { o.fd = -1; }
    HeldStage& operator=(HeldStage&& o) noexcept {
        std::swap(fd, o.fd);
        std::swap(at, o.at);
        std::swap(inode, o.inode);
        return *this;
    }
    ~HeldStage() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `stage` and checks it is a folder of this user's that no one else can
// write to (and, when `inode` is not 0, the very folder made for the job).
HeldStage openStage(const std::string& stage, unsigned long long inode) {
    HeldStage h;
    h.fd = ::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (h.fd < 0) {
        const int err = errno;
        if (err == ENOENT) throw Failure("its staging folder " + stage + " is gone");
        if (err == ELOOP || err == ENOTDIR)
            throw Failure(stage + " is not the staging folder this job made: it is not a folder of its own");
        throw Failure("can't open the staging folder " + stage + ": " + std::strerror(err));
    }
    struct stat st {};
    if (::fstat(h.fd, &st) != 0) throw Failure("can't open the staging folder " + stage + ": " + std::strerror(errno));
    if (st.st_uid != ::getuid())
        throw Failure(stage + " is not the staging folder this job made: it belongs to user " +
                      std::to_string(st.st_uid));
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw Failure(stage + " is not the staging folder this job made: others may open it (mode " + mode + ")");
    }
    if (inode != 0 && st.st_ino != inode)
        throw Failure(stage + " is not the staging folder this job made: another folder took its place");
    h.inode = st.st_ino;
    h.at = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(h.fd);
    return h;
}

// The job's staging folder, held, with its manifest checked against the record.
HeldStage holdStage(const Record& r) {
    HeldStage h = openStage(r.stage, r.inode);
    const std::string path = r.stage + "/manifest.json";
    const std::optional<std::string> text = readFile(h.at + "/manifest.json");
    if (!text) throw Failure("can't read " + path + ": " + std::strerror(errno));
    Manifest staged = manifestFrom(readObject(path, *text, "a farm job's manifest"), path);
    Manifest recorded = r.m;
    staged.jobs.clear();
    recorded.jobs.clear();
    if (manifestText(staged) != manifestText(recorded))
        throw Failure(path + " does not match the job's record " + r.path +
                      (staged.output != recorded.output ? " (it names the output " + staged.output + ")" : ""));
    return h;
}

// Removes the held staging folder: what it holds through the descriptor,
// then its name, if that still names it.
void removeStage(const HeldStage& h, const std::string& stage) {
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(h.at, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
    for (const fs::path& p : names) fs::remove_all(p, ec);
    struct stat st {};
    if (::lstat(stage.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == h.inode) ::rmdir(stage.c_str());
}

// ---------------------------------------------------------------- the staging folder

// STAGE/frames/<the target's file names> for a sequence target.
Pattern stagedPattern(const std::string& stage, const std::string& output) {
    Pattern p;
    parsePattern(output, p);
    p.dir = stage + "/frames/";
    return p;
}

// A clip chunk's file: in the target's own container when it is encoded as
// the target is, else lossless in Matroska.
std::string chunkExtension(const Manifest& m) { return m.join == "copy" ? lower(extensionOf(m.output)) : ".mkv"; }

std::string chunkClip(const Manifest& m, const std::string& stage, std::size_t k) {
    return stage + "/chunks/chunk-" + std::to_string(k + 1) + chunkExtension(m);
}

std::string chunkName(const Manifest& m, std::size_t k) {
    const Chunk& c = m.chunks[k];
    return "chunk " + std::to_string(k + 1) + " (frame" +
           (c.first == c.last ? " " + std::to_string(c.first) : "s " + std::to_string(c.first) + "-" + std::to_string(c.last)) +
           ")";
}

// An exit status a task script wrote for itself, or nothing yet.
std::optional<int> taskStatus(const std::string& stage, const std::string& name) {
    const std::optional<std::string> text = readFile(stage + "/status/" + name);
    if (!text) return std::nullopt;
    return std::atoi(text->c_str());
}

std::string logLine(const std::string& stage, const std::string& name) {
    const std::optional<std::string> text = readFile(stage + "/logs/" + name + ".log");
    std::string line = text ? lastLine(*text) : std::string();
    const std::string prefix = "brasswick: ";
    if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
    return line;
}

// ---------------------------------------------------------------- the scripts

// A Slurm job name for the job writing `output`: "brasswick:" and the output's
// file name, with anything but letters, digits and ._%+- as '_'.
std::string jobName(const std::string& prefix, const std::string& output) {
    std::string name = baseName(output).substr(0, 100);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("._%+-", c) == nullptr) c = '_';
    return prefix + ":" + name;
}

std::string sbatchHeader(const std::string& name, const std::vector<std::string>& directives) {
    std::string t = "#SBATCH --job-name=" + name + "\n#SBATCH --output=/dev/null\n";
    for (const std::string& d : directives) t += "#SBATCH " + d + "\n";
    return t;
}

// A word of the script: paths inside the staging folder relative to it (the
// scripts work in it).
std::string scriptWord(const std::string& word, const std::string& stage) {
    if (word.rfind(stage + "/", 0) == 0) return shellQuote(word.substr(stage.size() + 1));
    return shellQuote(word);
}

// Script lines that enter the staging folder and check, on the folder entered,
// that it is the one made for the job (its owner, mode and inode number):
// the shell touches nothing inside it before that.
std::string enterStage(const Record& r) {
    return "cd -P -- \"$stage\" && [ \"$(stat -c '%u %a %i' .)\" = '" + std::to_string(r.uid) + " 700 " +
           std::to_string(r.inode) + "' ] || {\n" +
           "    echo \"brasswick farm: $stage is not the staging folder this job made\" >&2; exit 3; }\n";
}

std::string chunkScript(const Record& r, const std::vector<std::string>& taskOptions,
                        const std::vector<std::string>& directives) {
    const Manifest& m = r.m;
    const std::string& stage = r.stage;
    std::string t = "#!/bin/sh\n";
    t += "# brasswick farm: " + commentSafe(m.output) + "\n";
    t += "# from " + commentSafe(m.input) + ", " + std::to_string(m.frames()) + " frames in " +
         std::to_string(m.chunks.size()) + " chunks, one Slurm array task each (" + commentSafe(m.version) + ", " +
         m.created + ").\n";
    t += "# Each task renders its frames into the staging folder" +
         std::string(m.join == "copy" ? ", encoded as the clip is," : m.clipTarget ? ", lossless," : "") +
         " counting them\n# in progress/; finish.sh, run once every task has succeeded, " +
         std::string(m.join == "copy" ? "joins the chunks into the clip by copying them, with the sound"
                     : m.clipTarget ? "encodes the chunks into the clip, with the sound"
                                    : "moves the frames into place") +
         ".\n";
    t += sbatchHeader(jobName("brasswick", m.output), directives);
    t += "#SBATCH --array=1-" + std::to_string(m.chunks.size()) + "\n\n";
    t += "stage=" + shellQuote(stage) + "\n";
    t += "brasswick=" + shellQuote(m.program) + "\n";
    t += "input=" + shellQuote(m.input) + "\n";
    t += "chunk=${SLURM_ARRAY_TASK_ID:?run this script with sbatch}\n";
    t += "case $chunk in\n";
    for (std::size_t k = 0; k < m.chunks.size(); ++k)
        t += std::to_string(k + 1) + ") frames=" + std::to_string(m.chunks[k].first) + "-" +
             std::to_string(m.chunks[k].last) + " ;;\n";
    t += "*) echo \"brasswick farm: this job has no chunk $chunk\" >&2; exit 2 ;;\nesac\n";
    t += enterStage(r);
    t += "exec >\"logs/chunk-$chunk.log\" 2>&1\n";
    std::string target;
    if (m.clipTarget) target = "\"chunks/chunk-$chunk" + chunkExtension(m) + "\"";
    else target = shellQuote("frames/" + baseName(m.output));
    t += "\"$brasswick\" render \"$input\" " + target + " --frames \"$frames\"";
    for (const std::string& o : taskOptions) t += " \\\n    " + scriptWord(o, stage);
    t += " \\\n    --progress-file \"progress/chunk-$chunk\" --overwrite --quiet\n";
    t += "status=$?\n";
    t += "echo \"$status\" >\"status/.chunk-$chunk\" && mv -f \"status/.chunk-$chunk\" \"status/chunk-$chunk\"\n";
    t += "exit \"$status\"\n";
    return t;
}

std::string finishScript(const Record& r, const std::vector<std::string>& directives) {
    const Manifest& m = r.m;
    std::string t = "#!/bin/sh\n";
    t += "# brasswick farm: " + commentSafe(m.output) + "\n";
    t += std::string("# Once every chunk has succeeded: ") +
         (m.join == "copy"     ? "joins the chunks into the clip by copying them, with the sound,"
          : m.clipTarget ? "joins the chunks into the clip with the sound and the output settings,"
                         : "moves every frame into place,") +
         "\n# then removes the staging folder. It checks the staging folder against the job's record\n"
         "# (kept in the submitting user's own folder) and writes the job's result beside the record.\n"
         "# Submit it with\n"
         "#   sbatch --dependency=afterok:ARRAY_JOB --kill-on-invalid-dep=yes finish.sh\n";
    t += sbatchHeader(jobName("brasswick-finish", m.output), directives) + "\n";
    t += "brasswick=" + shellQuote(m.program) + "\n";
    t += "exec \"$brasswick\" farm finish " + shellQuote(r.path) + "\n";
    return t;
}

// The render command's options of the job, as the manifest keeps them.
Options renderOptions(const Manifest& m) {
    std::vector<std::string> args = {"render", m.input, m.output};
    args.insert(args.end(), m.options.begin(), m.options.end());
    return parseOptions(args);
}

// The render options every task passes on: the manifest's, with a clip
// target's chunks without sound (added once, when they are joined), and for
// the single encode without the output settings: those chunks are lossless.
std::vector<std::string> taskOptions(const Manifest& m) {
    std::vector<std::string> out;
    for (const GivenOption& g : renderOptions(m).given) {
        if (m.join == "encode" && isOutputSetting(g.name)) continue;
        out.push_back(g.name);
        if (g.value) out.push_back(*g.value);
    }
    if (m.clipTarget) out.push_back("--no-sound");
    if (m.join == "encode") {
        // Exactly the values the render would pipe to the encoder: 16-bit RGBA
        // in FFV1, or 32-bit float in uncompressed OpenEXR frames.
        if (m.intermediate == "exr") out.insert(out.end(), {"--codec", "exr", "--pix-fmt", "gbrapf32le"});
        else out.insert(out.end(), {"--codec", "ffv1", "--pix-fmt", "gbrap16le"});
    }
    return out;
}

// ---------------------------------------------------------------- a job's state

// What the tasks have said: each chunk's exit status and the frames it has
// rendered so far (its progress file), the last step's exit status. Read
// again with readState(m, stage, s), only what may have changed is read: a
// chunk's status, once read, is kept, and the status folder is listed once
// a turn rather than each chunk's file looked up by name (on a shared file
// system, listing a folder also refreshes what the client knows of it).
struct JobState {
    bool gone = false;                // the staging folder holds no manifest any more
    std::vector<std::optional<int>> chunks;
    std::vector<long> rendered;       // frames each chunk has rendered, as it last said
    std::optional<int> finish;
    long framesDone = 0;
};

// The count in a chunk's progress file, or 0.
long chunkProgress(const std::string& stage, std::size_t k) {
    const std::optional<std::string> text = readFile(stage + "/progress/chunk-" + std::to_string(k + 1));
    if (!text) return 0;
    char* end = nullptr;
    const long n = std::strtol(text->c_str(), &end, 10);
    return end != text->c_str() && n > 0 ? n : 0;
}

void readState(const Manifest& m, const std::string& stage, JobState& s) {
    if (!fs::exists(stage + "/manifest.json")) {
        s.gone = true;
        return;
    }
    s.chunks.resize(m.chunks.size());
    s.rendered.resize(m.chunks.size(), 0);
    std::vector<bool> listed(m.chunks.size());
    bool finishListed = false;
    std::error_code ec;
    for (fs::directory_iterator it(stage + "/status", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "finish") finishListed = true;
        if (name.rfind("chunk-", 0) != 0 || !allDigits(name.substr(6))) continue;
        const long k = std::atol(name.c_str() + 6) - 1;
        if (k >= 0 && k < static_cast<long>(listed.size())) listed[static_cast<std::size_t>(k)] = true;
    }
    if (ec) listed.assign(listed.size(), true);  // unlistable: each looked up by name
    s.framesDone = 0;
    for (std::size_t k = 0; k < m.chunks.size(); ++k) {
        if (!s.chunks[k] && listed[k]) s.chunks[k] = taskStatus(stage, "chunk-" + std::to_string(k + 1));
        if (s.chunks[k] == 0) s.rendered[k] = m.chunks[k].count;
        else if (!s.chunks[k]) s.rendered[k] = std::min(m.chunks[k].count, chunkProgress(stage, k));
        s.framesDone += s.rendered[k];
    }
    if (finishListed || ec) s.finish = taskStatus(stage, "finish");
}

JobState readState(const Manifest& m, const std::string& stage) {
    JobState s;
    readState(m, stage, s);
    return s;
}

std::vector<long> allJobs(const Manifest& m) {
    std::vector<long> ids;
    for (const auto& [array, finish] : m.jobs) {
        if (array > 0) ids.push_back(array);
        ids.push_back(finish);
    }
    return ids;
}

// The chunks that failed, or ended without saying (when nothing of the job
// runs any more): one line each, the chunk and why.
std::vector<std::string> failedChunks(const Manifest& m, const JobState& s, const std::string& stage, bool ended,
                                      std::vector<std::size_t>* which = nullptr) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < s.chunks.size(); ++k) {
        const bool failed = s.chunks[k] && *s.chunks[k] != 0;
        if (!failed && !(ended && !s.chunks[k])) continue;
        if (which) which->push_back(k);
        std::string why = failed ? logLine(stage, "chunk-" + std::to_string(k + 1)) : std::string();
        if (why.empty()) why = failed ? "exit status " + std::to_string(*s.chunks[k]) : "it ended without a result";
        lines.push_back(chunkName(m, k) + ": " + why);
    }
    return lines;
}

// ---------------------------------------------------------------- finding a job

struct Found {
    Record record;
    std::string job;  // as the user named it
};

Found findJob(const std::string& job) {
    if (allDigits(job)) {
        const std::string reg = registryFolder();
        const std::optional<std::string> text = reg.empty() ? std::nullopt : readFile(reg + "/" + job);
        if (!text) throw Failure("no farm job " + job + " was submitted from here (" + (reg.empty() ? "no home folder" : reg) + ")");
        std::string record = *text;
        while (!record.empty() && record.back() == '\n') record.pop_back();
        return {readRecord(record), job};
    }
    // The staging folder itself: its manifest names the record, which must name it back.
    std::string stage = fs::absolute(job).lexically_normal().string();
    while (stage.size() > 1 && stage.back() == '/') stage.pop_back();
    struct stat st {};
    if (::lstat(stage.c_str(), &st) != 0) {
        // Removed once the output was written, or lost: the records say which.
        std::error_code ec;
        const std::string reg = registryFolder();
        for (fs::directory_iterator it(reg, ec), end; !reg.empty() && !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("job-", 0) != 0 || name.find('.') != std::string::npos) continue;
            try {
                Record r = readRecord(it->path().string());
                if (r.stage == stage) return {r, job};
            } catch (const Failure&) {
            }
        }
        throw Failure(job + " is not a farm job's staging folder, and no job's record names it");
    }
    const HeldStage h = openStage(stage, 0);
    const std::string path = stage + "/manifest.json";
    const std::optional<std::string> text = readFile(h.at + "/manifest.json");
    if (!text) throw Failure(job + " is not a farm job's staging folder");
    const Manifest m = manifestFrom(readObject(path, *text, "a farm job's manifest"), path);
    Record r = readRecord(m.record);
    if (r.stage != stage || r.inode != h.inode)
        throw Failure("the job's record " + m.record + " names another staging folder (" + r.stage + ")");
    return {r, job};
}

// Lets `farm status ID` find the job's record.
void remember(const std::vector<long>& ids, const Record& r) {
    for (long id : ids) {
        if (id <= 0) continue;
        try {
            writeFile(registry() + "/" + std::to_string(id), r.path + "\n", 0600);
        } catch (const Failure& f) {
            std::fprintf(stderr, "brasswick: %s; name the job by its staging folder instead\n", f.what());
            return;
        }
    }
}

// ---------------------------------------------------------------- submitting and following

// Submits the chunks (all, or only `only`) and the finishing job that waits
// for them, from the scripts' text; returns (array job or 0, finishing job).
std::pair<long, long> submit(const std::string& chunks, const std::string& finish, const Manifest& m,
                             const std::vector<std::size_t>& only) {
    long array = 0;
    if (!only.empty()) {
        std::vector<std::string> options;
        if (only.size() != m.chunks.size()) {
            std::string list;
            for (std::size_t k : only) list += (list.empty() ? "" : ",") + std::to_string(k + 1);
            options.push_back("--array=" + list);
        }
        array = slurm::submit(chunks, options);
    }
    std::vector<std::string> options;
    if (array > 0) options = {"--dependency=afterok:" + std::to_string(array), "--kill-on-invalid-dep=yes"};
    long last = 0;
    try {
        last = slurm::submit(finish, options);
    } catch (const Failure&) {
        slurm::cancel({array});
        throw;
    }
    return {array, last};
}

// Why the last step failed, for the user: a target that appeared while the
// job ran is replaced by the retry with --overwrite.
std::string lastStepReason(const std::string& reason, const std::string& job) {
    const std::string add = "add --overwrite to replace it";
    const auto at = reason.rfind(add);
    if (at == std::string::npos || at + add.size() != reason.size()) return reason;
    return reason.substr(0, at) + "brasswick farm retry " + job + " --overwrite replaces it";
}

// What a job whose chunks all succeeded, with no result and nothing of it
// left in Slurm, did.
std::string endedWithoutResult(const Record& r, const std::string& job) {
    return "the last step ended without a result (cancelled or killed before it wrote " + r.m.output +
           "); brasswick farm retry " + job + " runs it again";
}

// How long --wait waits, once Slurm lists no task of the job, for what the
// tasks wrote (their exit statuses, the job's result) to be seen: an NFS
// client may show a folder as it was up to a minute before (its attribute
// cache, acdirmax, 60 s by default).
constexpr std::chrono::seconds kStatusPatience{75};

// Follows the job until nothing of it runs: 0 when its output is written.
int follow(const Record& r, const HeldStage& h, const std::string& job, const volatile std::sig_atomic_t& stop) {
    // Ctrl-C stops the following, never the job.
    interrupt::say("stopped following job " + job + "; it goes on (brasswick farm status " + job + ")");
    const Manifest& m = r.m;
    const std::vector<long> ids = allJobs(m);
    Progress progress(m.frames(), true);
    JobState s;
    bool quiet = false;  // Slurm lists nothing of the job, since quietSince
    auto quietSince = std::chrono::steady_clock::now();
    auto pause = std::chrono::milliseconds(200);
    while (true) {
        if (stop) {
            progress.finish();
            throw Failure("stopped following job " + job + "; it goes on (brasswick farm status " + job + ")");
        }
        // Slurm first: a task it no longer lists has written its status already.
        const int active = slurm::active(ids);
        const Result result = readResult(r);
        if (result.state == "written") {
            progress.setDone(m.frames());
            progress.finish();
            return 0;
        }
        if (result.state == "cancelled") {
            progress.finish();
            throw Failure("job " + job + " was cancelled: " + result.reason);
        }
        if (result.state == "failed") {
            progress.finish();
            throw Failure("job " + job + ": the last step failed: " + lastStepReason(result.reason, job));
        }
        readState(m, h.at, s);
        if (s.gone && readResult(r).state == "written") continue;  // finished since: seen on the next turn
        if (s.gone) {
            progress.finish();
            throw Failure("job " + job + ": the staging folder " + r.stage + " was emptied, but nothing says " +
                          m.output + " was written");
        }
        progress.setDone(s.framesDone);
        if (s.finish) {
            progress.finish();
            const std::string why = logLine(h.at, "finish");
            throw Failure("job " + job + ": the last step failed: " +
                          (why.empty() ? "exit status " + std::to_string(*s.finish) : why));
        }
        const bool anyFailed = std::any_of(s.chunks.begin(), s.chunks.end(), [](auto c) { return c && *c != 0; });
        const bool allKnown = std::all_of(s.chunks.begin(), s.chunks.end(), [](auto c) { return c.has_value(); });
        // Slurm no longer lists anything of the job, but what its tasks wrote
        // is not all there: a shared file system may show it late.
        const auto now = std::chrono::steady_clock::now();
        if (active == 0 && !quiet) quietSince = now;
        quiet = active == 0;
        const bool outOfPatience = quiet && now - quietSince >= kStatusPatience;
        if ((anyFailed && allKnown) || outOfPatience) {
            if (anyFailed && active > 0) slurm::cancel({m.jobs.back().second});  // never to run
            progress.finish();
            if (readResult(r).state == "written") return 0;  // finished since
            const std::vector<std::string> failed = failedChunks(m, s, h.at, outOfPatience);
            const std::string again = "; nothing was written (brasswick farm retry " + job + " runs " +
                                      (failed.size() == 1 ? "it" : "them") + " again)";
            if (failed.size() == 1) throw Failure("job " + job + " failed: " + failed[0] + again);
            if (!failed.empty()) {
                for (const std::string& line : failed) std::fprintf(stderr, "brasswick: job %s: %s\n", job.c_str(), line.c_str());
                throw Failure("job " + job + " failed: " + std::to_string(failed.size()) + " chunks failed" + again);
            }
            throw Failure("job " + job + ": " + endedWithoutResult(r, job));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 3 / 2, std::chrono::milliseconds(1000));
    }
}

// ---------------------------------------------------------------- farm render

struct FarmFlags {
    long chunk = 0;  // 0: chosen from the frame size
    std::string partition;
    std::vector<std::string> sbatch;
    bool wait = false;
    bool dryRun = false;
    bool overwrite = false;  // retry: the last step may replace the target
    bool singleEncode = false;  // a clip target: lossless chunks, encoded once by the last step
};

// sbatch's long options (Slurm 22.05), to read an abbreviation as sbatch reads
// it: sbatch takes any prefix that names one option alone.
const char* const kSbatchOptions[] = {
    "account", "acctg-freq", "array", "batch", "bb", "bbf", "begin", "chdir", "cluster-constraint", "clusters",
    "comment", "constraint", "container", "contiguous", "core-spec", "cores-per-socket", "cpu-freq", "cpus-per-gpu",
    "cpus-per-task", "deadline", "delay-boot", "dependency", "distribution", "error", "exclude", "exclusive", "export",
    "export-file", "extra-node-info", "get-user-env", "gid", "gpu-bind", "gpu-freq", "gpus", "gpus-per-node",
    "gpus-per-socket", "gpus-per-task", "gres", "gres-flags", "help", "hint", "hold", "ignore-pbs", "input",
    "job-name", "kill-on-invalid-dep", "licenses", "mail-type", "mail-user", "mcs-label", "mem", "mem-bind",
    "mem-per-cpu", "mem-per-gpu", "mincpus", "network", "nice", "no-kill", "no-requeue", "nodefile", "nodelist",
    "nodes", "ntasks", "ntasks-per-core", "ntasks-per-gpu", "ntasks-per-node", "ntasks-per-socket", "open-mode",
    "output", "overcommit", "oversubscribe", "parsable", "partition", "power", "prefer", "priority", "profile",
    "propagate", "qos", "quiet", "reboot", "requeue", "reservation", "signal", "sockets-per-node", "spread-job",
    "switches", "test-only", "thread-spec", "threads-per-core", "time", "time-min", "tmp", "uid", "usage",
    "use-min-nodes", "verbose", "version", "wait", "wait-all-nodes", "wckey", "wrap",
};

// The sbatch options --sbatch passes on, each with a value: where a job runs,
// on whose account, for how long and with what resources. Everything else
// (the output, the array, dependencies, the environment, the working folder)
// is the farm's to set.
struct PassedOption {
    const char* name;
    char shortName;  // 0: none
};
const PassedOption kPassedOptions[] = {
    {"account", 'A'},  {"comment", 0},     {"constraint", 'C'}, {"cpus-per-task", 'c'}, {"exclude", 'x'},
    {"gres", 0},       {"mail-type", 0},   {"mail-user", 0},    {"mem", 0},             {"mem-per-cpu", 0},
    {"nodelist", 'w'}, {"partition", 'p'}, {"qos", 'q'},        {"reservation", 0},     {"time", 't'},
};

std::string passedList() {
    std::string list;
    for (const PassedOption& p : kPassedOptions) list += (list.empty() ? "--" : ", --") + std::string(p.name);
    return list;
}

std::string farmUsage() {
    return std::string(kUsage) + "--sbatch passes on one sbatch option with its value (--sbatch --time=2:00:00): " +
           passedList() + ".\n";
}

// The #SBATCH option for `--sbatch v`: one of kPassedOptions with its value,
// under its full name whatever abbreviation or short form named it, so that
// sbatch reads exactly the option checked here.
std::string passedSbatchOption(const std::string& v) {
    const std::string given = "--sbatch " + v;
    std::string name, value;
    if (v.rfind("--", 0) == 0) {
        const auto eq = v.find('=');
        const std::string part = v.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (eq != std::string::npos) value = v.substr(eq + 1);
        std::vector<std::string> matches;
        for (const char* o : kSbatchOptions) {
            if (part == o) {
                matches = {o};
                break;
            }
            if (!part.empty() && std::string(o).rfind(part, 0) == 0) matches.push_back(o);
        }
        for (const PassedOption& p : kPassedOptions)  // an option newer than the list above
            if (matches.empty() && part == p.name) matches = {p.name};
        if (matches.empty()) throw Failure(given + ": sbatch has no option --" + commentSafe(part));
        if (matches.size() > 1) {
            std::string which;
            for (const std::string& m : matches) which += (which.empty() ? "--" : ", --") + m;
            throw Failure(given + ": --" + part + " could be any of " + which + "; give the option's full name");
        }
        name = matches[0];
    } else {
        // -X VALUE written as one word, as sbatch reads a short option.
        for (const PassedOption& p : kPassedOptions)
            if (p.shortName != 0 && v[1] == p.shortName) name = p.name;
        if (v[1] == 'a') name = "array";
        if (v[1] == 'd') name = "dependency";
        if (v[1] == 'o') name = "output";
        if (name.empty())
            throw Failure(given + ": -" + std::string(1, v[1]) + " is not an option the farm passes on (it passes on " +
                          passedList() + ")");
        value = v.substr(2);
        if (!value.empty() && value[0] == '=') value.erase(0, 1);
    }
    if (name == "array" || name == "dependency" || name == "output")
        throw Failure(given + " is --" + name + ": the farm sets the array, the dependency and the output itself");
    const bool passed = std::any_of(std::begin(kPassedOptions), std::end(kPassedOptions),
                                    [&](const PassedOption& p) { return name == p.name; });
    if (!passed)
        throw Failure(given + ": --" + name + " is not an option the farm passes on (it passes on " + passedList() + ")");
    if (value.empty()) throw Failure(given + ": --" + name + " needs a value, as in --" + name + "=VALUE");
    return "--" + name + "=" + value;
}

// Takes the farm's own options out of `args`, leaving the render's.
FarmFlags takeFarmFlags(std::vector<std::string>& args, bool renderFlags) {
    FarmFlags f;
    std::vector<std::string> rest;
    for (std::size_t k = 0; k < args.size(); ++k) {
        std::string a = args[k];
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<long>(k), args.end());
            break;
        }
        std::optional<std::string> inlineValue;
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (k + 1 >= args.size()) throw Failure(a + " needs a value");
            return args[++k];
        };
        auto flag = [&] {
            if (inlineValue) throw Failure(a + " takes no value");
        };
        if (a == "--wait") { flag(); f.wait = true; }
        else if (a == "--dry-run") { flag(); f.dryRun = true; }
        else if (!renderFlags && (a == "--overwrite" || a == "-y")) { flag(); f.overwrite = true; }
        else if (renderFlags && a == "--single-encode") { flag(); f.singleEncode = true; }
        else if (renderFlags && a == "--chunk") {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 1000000)
                throw Failure("--chunk is a number of frames from 1 to 1000000 (got \"" + v + "\")");
            f.chunk = n;
        } else if (renderFlags && a == "--partition") {
            f.partition = value();
            if (f.partition.empty() || !std::all_of(f.partition.begin(), f.partition.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ',';
                }))
                throw Failure("--partition \"" + commentSafe(f.partition) + "\" is not a partition name");
        } else if (renderFlags && a == "--sbatch") {
            const std::string v = value();
            // It becomes an "#SBATCH" line, which sbatch splits at spaces and
            // reads quotes, backslashes and '#' in: none of them may be in it.
            if (v.size() < 2 || v[0] != '-' ||
                std::any_of(v.begin(), v.end(), [](char c) {
                    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' ||
                           c == '#';
                }))
                throw Failure("--sbatch takes one sbatch option without spaces, quotes, backslashes or #, such as "
                              "--sbatch --time=2:00:00 (got \"" + commentSafe(v) + "\")");
            f.sbatch.push_back(passedSbatchOption(v));
        } else {
            rest.push_back(args[k]);
        }
    }
    args = rest;
    return f;
}

// Frames per chunk when --chunk is not given: about three minutes of work
// a task, from the cost of the job's first frames timed at submission.
constexpr double kChunkSeconds = 180.0;
constexpr std::size_t kTimedFrames = 3;

struct Cost {
    double start = 0.0;     // seconds before a task's first frame (the program, the effect, the first read)
    double perFrame = 0.0;  // seconds a frame after that
};

long chunkFor(const Cost& c) {
    const double work = kChunkSeconds - std::min(c.start, kChunkSeconds / 2);
    return static_cast<long>(std::clamp(std::floor(work / std::max(c.perFrame, 1e-4)), 1.0, 1000000.0));
}

// Runs a task's own render of `frames` into the staging folder's measure/
// and returns how long it took; throws with its message when it fails.
double timeRender(const Manifest& m, const HeldStage& held, const std::vector<std::string>& options, long first,
                  long last) {
    const std::string target = held.at + "/measure/" + (m.clipTarget ? "frames" + chunkExtension(m) : baseName(m.output));
    std::vector<std::string> argv = {m.program, "render", m.input, target, "--frames",
                                     std::to_string(first) + "-" + std::to_string(last)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--overwrite", "--quiet"});
    const auto began = std::chrono::steady_clock::now();
    Child task;
    task.start(argv, false);
    char buf[4096];
    for (ssize_t n; (n = ::read(task.fd(), buf, sizeof buf)) != 0;)
        if (n < 0 && errno != EINTR) break;
    if (!task.wait()) {
        std::string why = task.lastError();
        if (why.rfind("brasswick: ", 0) == 0) why.erase(0, 11);
        throw Failure("can't time the job's first frames here (to choose its chunks; --chunk N skips this): " +
                      (why.empty() ? std::string("the render failed") : why));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The job's first frames rendered here as a task renders them, once one and
// once three, so that a task's start and the cost of each frame come apart.
Cost timeFirstFrames(const Manifest& m, const HeldStage& held, const std::vector<long>& numbers) {
    makeFolder(held.at + "/measure");
    const std::vector<std::string> options = taskOptions(m);
    const double one = timeRender(m, held, options, numbers[0], numbers[0]);
    const double three = timeRender(m, held, options, numbers[0], numbers[kTimedFrames - 1]);
    std::error_code ec;
    fs::remove_all(held.at + "/measure", ec);
    Cost c;
    c.perFrame = (three - one) / static_cast<double>(kTimedFrames - 1);
    if (c.perFrame <= 0.0) c.perFrame = three / static_cast<double>(kTimedFrames);  // too close to tell apart
    c.start = std::max(0.0, one - c.perFrame);
    return c;
}

// Refuses a job of more chunks than the cluster takes in one job array (task
// ids 1 to MaxArraySize - 1), naming the --chunk that would fit.
void checkArraySize(std::size_t chunks, std::size_t frames, long size) {
    const slurm::ArrayLimit limit = slurm::arrayLimit();
    const long maxArraySize = limit.why.empty() ? limit.maxArraySize : 1001;  // Slurm's default
    const long most = std::max(0L, maxArraySize - 1);
    if (static_cast<long>(chunks) <= most) return;
    const std::string assumed = limit.why.empty() ? "" : " (" + limit.why + "; Slurm's default assumed)";
    std::string fits = "it takes no job array a farm job can use";
    if (most > 0) {
        const long chunk = static_cast<long>((frames + static_cast<std::size_t>(most) - 1) / static_cast<std::size_t>(most));
        fits = "--chunk " + std::to_string(chunk) + " fits";
    }
    throw Failure(std::to_string(frames) + " frames in " + std::to_string(chunks) + " chunks of up to " +
                  std::to_string(size) + " are more than the cluster takes in one job array: its MaxArraySize " +
                  std::to_string(maxArraySize) + assumed + " allows " + std::to_string(most) + " chunks; " + fits);
}

std::string programPath() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Failure("can't find the brasswick program itself: " + ec.message());
    // The starter beside the program, when there is one, so that the
    // farm's tasks start as quickly as a render run by hand.
    const fs::path starter = p.parent_path() / "brasswick";
    if (::access(starter.c_str(), X_OK) == 0 && fs::is_regular_file(starter, ec)) return starter.string();
    return p.string();
}

// Copies the input file an option names into the held staging folder as
// the option's name, '-' and the file's name (a colour config as its
// self-contained copy); returns the copy's path in the staging folder as recorded.
std::string copyInto(const HeldStage& h, const std::string& stage, const GivenOption& g) {
    const std::string& path = *g.value;
    std::optional<std::string> text;
    if (farmUse(g.name) == FarmUse::config) text = configCopy(path);
    else if (!(text = readFile(path))) throw Failure("can't read " + path + ": " + std::strerror(errno));
    const std::string name = g.name.substr(2) + "-" + baseName(path);
    writeFile(h.at + "/" + name, *text, 0600);
    return stage + "/" + name;
}

// A new job's manifest: what it renders, from where to where, by whom.
Manifest newManifest(const Options& o, const RenderPlan& plan) {
    Manifest m;
    m.version = plan.version.substr(0, plan.version.find('\n'));
    m.created = nowUtc();
    m.program = programPath();
    m.input = fs::absolute(o.paths[0]).lexically_normal().string();
    m.output = fs::absolute(o.paths[1]).lexically_normal().string();
    m.clipSource = plan.clipSource;
    m.clipTarget = plan.clipTarget;
    m.overwrite = o.overwrite;
    m.audio = plan.clipSource && plan.clip.audio && !o.noSound;
    m.rate = plan.rate;
    return m;
}

// The frames a farm job renders (within --frames) and the first one's size,
// depth and channels.
struct SourceFrames {
    std::vector<long> numbers;
    long w = 0, h = 0;
    Depth depth = Depth::u8;
    int channels = 4;
};

SourceFrames sourceFrames(const Options& o, const RenderPlan& plan) {
    SourceFrames f;
    if (plan.clipSource) {
        if (plan.clip.frames <= 0)
            throw Failure("can't split " + o.paths[0] + ": its container does not say how many frames it has");
        const long first = o.frames ? o.frames->first : 0;
        const long last = o.frames ? std::min(o.frames->second, plan.clip.frames - 1) : plan.clip.frames - 1;
        if (last < first)
            throw Failure("can't read " + o.paths[0] + ": no frames from " + std::to_string(first) + " to " +
                          std::to_string(o.frames->second) + " (it has " + std::to_string(plan.clip.frames) + ")");
        for (long n = first; n <= last; ++n) f.numbers.push_back(n);
        f.w = plan.clip.w;
        f.h = plan.clip.h;
        f.depth = plan.clip.depth;
    } else {
        const Picture firstFrame = readStill(plan.firstFile);
        f.numbers = plan.numbers;
        f.w = firstFrame.w;
        f.h = firstFrame.h;
        f.depth = firstFrame.depth;
        f.channels = firstFrame.channels;
    }
    return f;
}

// The render options each chunk runs with: those of the command line
// without the ones the farm decides, the input files they name (look, LUT,
// colour config) replaced by copies in the staging folder, so editing them
// cannot change a running job.
std::vector<std::string> forwardedOptions(const Options& o, const HeldStage& h, const std::string& stage) {
    std::vector<std::string> options;
    for (const GivenOption& g : o.given) {
        const FarmUse use = farmUse(g.name);
        if (use == FarmUse::dropped) continue;
        options.push_back(g.name);
        if (!g.value) continue;
        const bool copied = (use == FarmUse::copied || use == FarmUse::config) && !g.value->empty();
        options.push_back(copied ? copyInto(h, stage, g) : *g.value);
    }
    return options;
}

// The settings render would choose for a clip target, checked here and
// applied by each chunk (joined by copying) or where the chunks are encoded
// once; the manifest takes the join and, for the latter, the chunks' format.
OutputSettings clipJoin(Manifest& m, const Options& o, const RenderPlan& plan, const SourceFrames& f,
                        bool singleEncode) {
    m.source = outputSourceOf(plan.clipSource ? &plan.clip : nullptr, f.depth, f.channels);
    OutputSettings settings = chooseOutput(m.source, m.output, o.codec, o.pixFmt, o.quality);
    m.join = !singleEncode && joinsByCopy(settings.codec, m.output) ? "copy" : "encode";
    if (m.join == "encode") m.intermediate = pipeFormatFor(f.depth) == PipeFormat::gbrapf32 ? "exr" : "ffv1";
    return settings;
}

// A clip rendered into frames: render checks the frames' targets as it
// writes them; the farm before submitting.
void checkFrameTargets(const Options& o, const std::vector<long>& numbers) {
    Staging targets(o.overwrite);
    protectInputs(targets, o);
    Pattern out;
    parsePattern(o.paths[1], out);
    for (long n : numbers) targets.add(frameName(out, n));
}

// What the last step does with the chunks, for the submit line.
std::string lastStepText(const Manifest& m, const OutputSettings& settings) {
    if (!m.clipTarget) return "moves them into place as " + m.output;
    return "joins them into " + m.output + " as " + settings.text() + (m.audio ? ", with the sound" : "") +
           (m.join == "copy" ? " (each chunk encoded so, joined by copying)"
                             : " (lossless chunks, encoded once by the last step)");
}

int farmRender(std::vector<std::string> args, const volatile std::sig_atomic_t& stop) {
    const FarmFlags flags = takeFarmFlags(args, true);
    args.insert(args.begin(), "render");
    Options o = parseOptions(args);
    if (o.command != "render") {
        std::fputs(farmUsage().c_str(), stdout);
        return 0;
    }
    const RenderPlan plan = planRender(o);  // everything render checks: options, look, LUT, input, output
    if (plan.still)
        throw Failure(o.paths[0] + " is a still: the farm splits sequences and clips (brasswick render renders a still)");

    Manifest m = newManifest(o, plan);

    // The frames and their size.
    const SourceFrames f = sourceFrames(o, plan);
    const std::vector<long>& numbers = f.numbers;
    const long w = f.w, h = f.h;
    const Depth depth = f.depth;
    const OutputSettings settings = m.clipTarget ? clipJoin(m, o, plan, f, flags.singleEncode) : OutputSettings{};
    if (!m.clipTarget && m.clipSource) checkFrameTargets(o, numbers);
    long size = flags.chunk;
    const auto split = [&] {
        for (std::size_t k = 0; k < numbers.size(); k += static_cast<std::size_t>(size)) {
            const std::size_t end = std::min(numbers.size(), k + static_cast<std::size_t>(size));
            m.chunks.push_back({numbers[k], numbers[end - 1], static_cast<long>(end - k)});
        }
        if (!flags.dryRun) checkArraySize(m.chunks.size(), numbers.size(), size);
    };
    if (size > 0) split();  // refused, when too many, before anything is made

    // The staging folder, beside the target so that moving the result into
    // place is a rename on the same file system, held from the start: the
    // job's record keeps its inode number for the tasks to check.
    const std::string dir = fs::path(m.output).parent_path().string();
    std::string tmpl = dir + "/.brasswick-farm-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw Failure("can't make a staging folder in " + dir + ": " + std::strerror(errno));
    Record r;
    r.stage = tmpl;
    HeldStage held;
    bool keep = false;
    struct Cleanup {
        const Record& r;
        const HeldStage& held;
        bool& keep;
        ~Cleanup() {
            if (keep) return;
            if (held.fd >= 0) removeStage(held, r.stage);
            if (!r.path.empty()) ::unlink(r.path.c_str());
        }
    } cleanup{r, held, keep};
    held = openStage(r.stage, 0);
    r.inode = held.inode;
    r.uid = static_cast<long>(::getuid());
    r.path = newRecordPath();
    m.record = r.path;
    for (const char* sub : {"status", "logs", "progress", m.clipTarget ? "chunks" : "frames"})
        makeFolder(held.at + "/" + sub);
    if (m.clipTarget)
        checkOutput(held.at + "/check" + extensionOf(m.output), m.output, static_cast<int>(w), static_cast<int>(h),
                    m.rate, depth, settings);

    m.options = forwardedOptions(o, held, r.stage);
    std::string timed;
    if (size == 0) {
        // A few minutes of work a chunk, from what the job's first frames cost here.
        if (numbers.size() <= kTimedFrames) {
            size = static_cast<long>(numbers.size());
        } else {
            const Cost cost = timeFirstFrames(m, held, numbers);
            size = chunkFor(cost);
            char line[160];
            std::snprintf(line, sizeof line, "a frame took %.2f s here after %.1f s to start: about %.0f minutes a chunk",
                          cost.perFrame, cost.start, (cost.start + cost.perFrame * static_cast<double>(size)) / 60.0);
            timed = line;
        }
        split();
    }
    r.m = m;

    std::vector<std::string> directives;
    if (!flags.partition.empty()) directives.push_back("--partition=" + flags.partition);
    directives.insert(directives.end(), flags.sbatch.begin(), flags.sbatch.end());
    const std::string chunks = chunkScript(r, taskOptions(m), directives);
    const std::string finish = finishScript(r, directives);
    writeFile(held.at + "/chunks.sh", chunks, 0700);
    writeFile(held.at + "/finish.sh", finish, 0700);
    writeManifest(held.at, m);
    writeRecord(r);

    const std::string what = std::to_string(m.frames()) + " frames in " + std::to_string(m.chunks.size()) +
                             (m.chunks.size() == 1 ? " chunk" : " chunks") + " of up to " + std::to_string(size) +
                             (timed.empty() ? "" : " (" + timed + ")");
    const std::string& stage = r.stage;
    if (flags.dryRun) {
        std::printf("%s\n%s", chunks.c_str(), finish.c_str());
        std::fprintf(stderr, "brasswick: nothing submitted; %s: sbatch %s, then sbatch --dependency=afterok:JOB "
                             "--kill-on-invalid-dep=yes %s\n",
                     what.c_str(), shellQuote(stage + "/chunks.sh").c_str(), shellQuote(stage + "/finish.sh").c_str());
        keep = true;
        return 0;
    }

    m.jobs.push_back(submit(chunks, finish, m, [&] {
        std::vector<std::size_t> all(m.chunks.size());
        for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
        return all;
    }()));
    keep = true;
    r.m = m;
    writeManifest(held.at, m);
    writeRecord(r);
    remember({m.jobs.back().first, m.jobs.back().second}, r);
    const std::string job = std::to_string(m.jobs.back().first);
    std::printf("submitted job %s: %s, then job %ld %s\n", job.c_str(), what.c_str(), m.jobs.back().second,
                lastStepText(m, settings).c_str());
    std::printf("follow it with: brasswick farm status %s\n", job.c_str());
    std::fflush(stdout);
    if (!flags.wait) return 0;
    return follow(r, held, job, stop);
}

// ---------------------------------------------------------------- status and retry

// Prints what is known of the job: 0 when its output is written or nothing
// of it has failed yet (queued or running), 1 when it failed, was cancelled
// or is lost.
int farmStatus(const std::vector<std::string>& args) {
    if (args.size() != 1) throw Failure("usage: brasswick farm status JOB");
    const Found f = findJob(args[0]);
    const Record& r = f.record;
    const Manifest& m = r.m;
    const int active = slurm::active(allJobs(m));  // Slurm first: then the result it left
    Result result = readResult(r);
    std::printf("job %s: %s from %s (%s)\n", f.job.c_str(), m.output.c_str(), m.input.c_str(), m.version.c_str());
    const auto written = [&](const Result& res) {
        if (res.state != "written") return false;
        std::printf("finished: %s is written (%s); its staging folder is removed\n", m.output.c_str(), res.reason.c_str());
        return true;
    };
    if (written(result)) return 0;
    if (result.state == "cancelled") {
        std::printf("cancelled: %s\n", result.reason.c_str());
        return 1;
    }
    HeldStage h;
    try {
        h = holdStage(r);
    } catch (const Failure& e) {
        result = readResult(r);  // finished meanwhile?
        if (written(result)) return 0;
        struct stat st {};
        if (result.state == "failed")
            std::printf("last step failed: %s\n", lastStepReason(result.reason, f.job).c_str());
        else if (::lstat(r.stage.c_str(), &st) != 0)
            std::printf("lost: %s; nothing says %s was written\n", e.what(), m.output.c_str());
        else std::printf("failed: %s\n", e.what());
        return 1;
    }
    const JobState s = readState(m, h.at);
    long done = 0, failed = 0;
    for (auto c : s.chunks) {
        if (c && *c == 0) ++done;
        if (c && *c != 0) ++failed;
    }
    std::printf("frames: %ld of %ld rendered; chunks: %ld done, %ld failed, %ld to go; Slurm tasks queued or running: %d\n",
                s.framesDone, m.frames(), done, failed, static_cast<long>(m.chunks.size()) - done - failed, active);
    // A job prepared with --dry-run and submitted by hand: Slurm's ids unknown.
    const bool known = !m.jobs.empty();
    if (!known) std::printf("not submitted by brasswick (a dry run): only the tasks' own statuses are known\n");
    const std::vector<std::string> why = failedChunks(m, s, h.at, known && active == 0);
    for (const std::string& line : why) std::printf("failed: %s\n", line.c_str());
    const bool lastFailed = result.state == "failed" || s.finish;
    if (lastFailed) {
        std::string reason = result.reason.empty() ? logLine(h.at, "finish") : result.reason;
        if (reason.empty()) reason = "exit status " + std::to_string(s.finish.value_or(1));
        std::printf("last step failed: %s\n", lastStepReason(reason, f.job).c_str());
    }
    const bool ended =
        known && why.empty() && !lastFailed && active == 0 && done == static_cast<long>(m.chunks.size());
    if (ended) {
        if (written(readResult(r))) return 0;  // finished meanwhile
        std::printf("%s\n", endedWithoutResult(r, f.job).c_str());
    }
    std::printf("staging folder: %s\n", r.stage.c_str());
    return why.empty() && !lastFailed && !ended ? 0 : 1;
}

int farmRetry(std::vector<std::string> args, const volatile std::sig_atomic_t& stop) {
    const FarmFlags flags = takeFarmFlags(args, false);
    if (args.size() != 1) throw Failure("usage: brasswick farm retry JOB [--overwrite] [--wait] [--dry-run]");
    const Found f = findJob(args[0]);
    Record r = f.record;
    if (readResult(r).state == "written")
        throw Failure("job " + f.job + " has finished: " + r.m.output + " is written; nothing to retry");
    if (readResult(r).state == "cancelled") throw Failure("job " + f.job + " can't be retried: it was cancelled");
    HeldStage h;
    try {
        h = holdStage(r);
    } catch (const Failure& e) {
        if (readResult(r).state == "written")
            throw Failure("job " + f.job + " has finished: " + r.m.output + " is written; nothing to retry");
        throw Failure("job " + f.job + " can't be retried: " + e.what());
    }
    if (slurm::active(allJobs(r.m)) > 0)
        throw Failure("job " + f.job + " is still queued or running; retry it once it has ended (or scancel it)");
    if (readResult(r).state == "written")
        throw Failure("job " + f.job + " has finished: " + r.m.output + " is written; nothing to retry");
    const JobState s = readState(r.m, h.at);
    // The chunks that failed or ended without a result, then the last step;
    // with every chunk done and nothing written, only the last step.
    std::vector<std::size_t> again;
    failedChunks(r.m, s, h.at, true, &again);
    const std::optional<std::string> chunks = readFile(h.at + "/chunks.sh");
    const std::optional<std::string> finish = readFile(h.at + "/finish.sh");
    if (!chunks || !finish) throw Failure("job " + f.job + " can't be retried: its scripts in " + r.stage + " are gone");
    std::string list;
    for (std::size_t k : again) list += (list.empty() ? "" : ",") + std::to_string(k + 1);
    if (flags.dryRun) {
        std::printf("%s", chunks->c_str());
        std::fprintf(stderr, "brasswick: nothing submitted; the retry runs sbatch --array=%s %s, then %s\n",
                     list.empty() ? "(none)" : list.c_str(), shellQuote(r.stage + "/chunks.sh").c_str(),
                     shellQuote(r.stage + "/finish.sh").c_str());
        return 0;
    }
    for (std::size_t k : again) ::unlink((h.at + "/status/chunk-" + std::to_string(k + 1)).c_str());
    ::unlink((h.at + "/status/finish").c_str());
    ::unlink((r.path + ".result").c_str());
    // The last step reads the job's record, which says whether it may replace the target.
    if (flags.overwrite && !r.m.overwrite) {
        r.m.overwrite = true;
        writeManifest(h.at, r.m);
        writeRecord(r);
    }
    r.m.jobs.push_back(submit(*chunks, *finish, r.m, again));
    writeManifest(h.at, r.m);
    writeRecord(r);
    remember({r.m.jobs.back().first, r.m.jobs.back().second}, r);
    const long first = r.m.jobs.back().first > 0 ? r.m.jobs.back().first : r.m.jobs.back().second;
    if (again.empty()) std::printf("submitted job %ld: the last step again\n", first);
    else
        std::printf("submitted job %ld: chunk%s %s again, then job %ld\n", first, again.size() == 1 ? "" : "s",
                    list.c_str(), r.m.jobs.back().second);
    std::fflush(stdout);
    if (!flags.wait) return 0;
    return follow(r, h, std::to_string(first), stop);
}

// ---------------------------------------------------------------- list and cancel

// A job's state in a few words, for farm list.
std::string stateWord(const Record& r) {
    const Result result = readResult(r);
    if (result.state == "written") return "finished";
    if (!result.state.empty()) return result.state == "failed" ? "failed (last step)" : result.state;
    const int active = slurm::active(allJobs(r.m));
    HeldStage h;
    try {
        h = holdStage(r);
    } catch (const Failure&) {
        if (readResult(r).state == "written") return "finished";
        struct stat st {};
        return ::lstat(r.stage.c_str(), &st) != 0 ? "lost" : "failed";
    }
    const JobState s = readState(r.m, h.at);
    const bool anyFailed = std::any_of(s.chunks.begin(), s.chunks.end(), [](auto c) { return c && *c != 0; });
    if (anyFailed || s.finish) return active > 0 ? "failing" : "failed";
    if (active > 0) return "queued or running";
    if (r.m.jobs.empty()) return "prepared (dry run)";
    return "ended without a result";
}

// The jobs submitted from here, oldest first: id (or staging folder), state, output.
int farmList(const std::vector<std::string>& args) {
    if (!args.empty()) throw Failure("usage: brasswick farm list");
    const std::string reg = registryFolder();
    std::vector<Record> records;
    std::error_code ec;
    for (fs::directory_iterator it(reg, ec), end; !reg.empty() && !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("job-", 0) != 0 || name.find('.') != std::string::npos) continue;
        try {
            records.push_back(readRecord(it->path().string()));
        } catch (const Failure&) {  // one being written, or damaged: not a job to list
        }
    }
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return std::tie(a.m.created, a.path) < std::tie(b.m.created, b.path); });
    for (const Record& r : records) {
        std::string id = r.stage;
        if (!r.m.jobs.empty()) id = std::to_string(r.m.jobs.front().first > 0 ? r.m.jobs.front().first : r.m.jobs.front().second);
        std::printf("%s  %s  %s  (%ld frames, %s)\n", id.c_str(), stateWord(r).c_str(), r.m.output.c_str(), r.m.frames(),
                    r.m.created.c_str());
    }
    if (records.empty()) std::printf("no farm jobs were submitted from here (%s)\n", reg.empty() ? "no home folder" : reg.c_str());
    return 0;
}

// Cancels the job's Slurm jobs, waits for Slurm to let go of them, then
// removes its staging folder; its result says it was cancelled.
int farmCancel(const std::vector<std::string>& args) {
    if (args.size() != 1) throw Failure("usage: brasswick farm cancel JOB");
    const Found f = findJob(args[0]);
    const Record& r = f.record;
    const auto finished = [&] {
        return Failure("job " + f.job + " has finished: " + r.m.output + " is written; nothing to cancel");
    };
    if (readResult(r).state == "written") throw finished();
    if (readResult(r).state == "cancelled") throw Failure("job " + f.job + " was cancelled already");
    const std::vector<long> ids = allJobs(r.m);
    slurm::cancel(ids);
    // Its tasks must have ended before the folder they write into goes.
    for (int k = 0; slurm::active(ids) > 0; ++k) {
        if (k == 300)
            throw Failure("job " + f.job + ": Slurm still lists it a minute after scancel; its staging folder " + r.stage +
                          " is kept");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (readResult(r).state == "written") throw finished();  // its last step finished first
    HeldStage h;
    std::string kept;
    try {
        h = holdStage(r);
    } catch (const Failure& e) {
        kept = e.what();
    }
    writeResult(r, "cancelled", "brasswick farm cancel " + f.job + " at " + nowUtc() + "; nothing was written");
    if (!kept.empty()) {
        std::printf("cancelled job %s; its staging folder was not removed: %s\n", f.job.c_str(), kept.c_str());
        return 0;
    }
    removeStage(h, r.stage);
    std::printf("cancelled job %s: %s is not written; its staging folder %s is removed\n", f.job.c_str(),
                r.m.output.c_str(), r.stage.c_str());
    return 0;
}

// ---------------------------------------------------------------- the last step

// Checks that chunk k delivered its frames: all of them, or for the last
// chunk of a clip (whose length the container may overstate) at least one.
void checkCount(const Manifest& m, std::size_t k, long got) {
    const long want = m.chunks[k].count;
    const bool lastOfClip = m.clipSource && k + 1 == m.chunks.size();
    if (got == want || (lastOfClip && got >= 1 && got < want)) return;
    throw Failure(chunkName(m, k) + " has " + std::to_string(got) + " frames where it should have " +
                  std::to_string(want));
}

// A hard link to the staged frame under the temporary name, so that the
// staging folder keeps every frame until all are in place.
void linkOrCopy(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return;
    std::error_code ec;
    fs::copy_file(from, to, ec);
    if (ec) throw Failure("can't write " + to + ": " + ec.message());
}

// The lock on a target, held through a job's whole commit into it: a file
// beside the target (".NAME.brasswick-lock") locked with flock, so that a
// second job committing into the same target waits for the first to end
// and two jobs' frames never mix. The holder removes the file when it is
// done; a waiter that finds its file removed or replaced takes the new one.
class TargetLock {
public:
    explicit TargetLock(const std::string& target) {
        const fs::path t(target);
        std::string base = t.filename().string().substr(0, 200);
        path_ = (t.parent_path() / ("." + base + ".brasswick-lock")).string();
        bool said = false;
        while (true) {
            // Read-only and without following a link: anyone who may write the
            // target's folder may take its lock; nothing is ever written to it.
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
            if (fd_ < 0) throw Failure("can't lock " + target + ": can't open " + path_ + ": " + std::strerror(errno));
            struct stat held {}, named {};
            if (::fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) {
                release(false);
                throw Failure("can't lock " + target + ": " + path_ + " is not a lock file");
            }
            if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK) {
                    const int err = errno;
                    release(false);
                    throw Failure("can't lock " + target + ": " + std::strerror(err));
                }
                if (!said) std::fprintf(stderr, "brasswick: waiting for another job's commit into %s to end (%s)\n",
                                        target.c_str(), path_.c_str());
                std::fflush(stderr);
                said = true;
                while (::flock(fd_, LOCK_EX) != 0) {
                    if (errno == EINTR) continue;
                    const int err = errno;
                    release(false);
                    throw Failure("can't lock " + target + ": " + std::strerror(err));
                }
            }
            // Still the file the name gives? Else the last holder removed it: again.
            if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return;
            release(false);
        }
    }
    ~TargetLock() { release(true); }
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

private:
    void release(bool remove) {
        if (fd_ < 0) return;
        if (remove) ::unlink(path_.c_str());  // while held: a waiter then sees it is gone
        ::close(fd_);
        fd_ = -1;
    }
    std::string path_;
    int fd_ = -1;
};

// Commits the job's output from the held staging folder `at`; returns the frames written.
long commitOutput(const Manifest& m, const std::string& at) {
    // Another job committing into the same target finishes first.
    const TargetLock lock(m.output);
    // The target is committed as a local render commits it: written under
    // temporary names beside it and renamed into place together.
    Staging staging(m.overwrite);
    protectInputs(staging, renderOptions(m));
    long frames = 0;
    if (!m.clipTarget) {
        const Pattern staged = stagedPattern(at, m.output);
        Pattern out;
        parsePattern(m.output, out);
        const std::vector<long> numbers = listFrames(staged);
        for (std::size_t k = 0; k < m.chunks.size(); ++k) {
            const Chunk& c = m.chunks[k];
            checkCount(m, k, static_cast<long>(std::count_if(numbers.begin(), numbers.end(),
                                                             [&](long n) { return n >= c.first && n <= c.last; })));
        }
        for (long n : numbers) {
            if (n < m.chunks.front().first || n > m.chunks.back().last) continue;
            linkOrCopy(frameName(staged, n), staging.add(frameName(out, n)));
            ++frames;
        }
    } else if (m.join == "copy") {
        // The chunks were encoded as the clip is: their packets go into it as
        // they are, each chunk as many frames as it rendered, the sound from
        // the source once, from the first frame's time on.
        std::vector<JoinPart> parts;
        for (std::size_t k = 0; k < m.chunks.size(); ++k) {
            const std::string path = chunkClip(m, at, k);
            const long got = chunkProgress(at, k);
            checkCount(m, k, got);
            parts.push_back({path, baseName(path), chunkName(m, k), got});
            frames += got;
        }
        const Options o = renderOptions(m);
        const OutputSettings settings = chooseOutput(m.source, m.output, o.codec, o.pixFmt, o.quality);
        joinClips(parts, at + "/chunks/chunks.ffconcat", staging.add(m.output), m.output, m.rate, settings.codec,
                  m.audio ? m.input : std::string(), static_cast<double>(m.chunks[0].first) / m.rate.value());
    } else {
        const Options o = renderOptions(m);
        const std::string temp = staging.add(m.output);
        const OutputSettings settings = chooseOutput(m.source, m.output, o.codec, o.pixFmt, o.quality);
        // The chunks hold exactly the frames a local render pipes to the
        // encoder: they go through as they are, into the same encoder and
        // settings, with the sound from the first frame's time on.
        std::unique_ptr<ClipWriter> writer;
        std::vector<unsigned char> frame;
        int width = 0, height = 0;
        for (std::size_t k = 0; k < m.chunks.size(); ++k) {
            const std::string path = chunkClip(m, at, k);
            const ClipInfo info = probeClip(path);
            ClipReader reader(path, info);
            if (reader.format() != pipeFormatFor(m.source.depth))
                throw Failure(path + " holds " + pipeFormatName(reader.format()) + " frames, not " +
                              pipeFormatName(pipeFormatFor(m.source.depth)));
            if (writer && (info.w != width || info.h != height))
                throw Failure(path + " is " + std::to_string(info.w) + "x" + std::to_string(info.h) + ", not " +
                              std::to_string(width) + "x" + std::to_string(height));
            width = info.w;
            height = info.h;
            if (!writer)
                writer = std::make_unique<ClipWriter>(temp, m.output, info.w, info.h, m.rate, m.source.depth, settings,
                                                      m.audio ? m.input : std::string(),
                                                      static_cast<double>(m.chunks[0].first) / m.rate.value());
            frame.resize(pipeFrameBytes(reader.format(), info.w, info.h));
            long got = 0;
            for (; reader.read(frame.data()); ++got) writer->write(frame.data());
            reader.close();
            checkCount(m, k, got);
            frames += got;
        }
        writer->finish();
    }
    staging.commit();
    return frames;
}

// The job's last step, run by finish.sh with the job's record: it trusts only
// the record and the staging folder the record names, held once checked. Its
// result goes beside the record; a failure also into the staging folder.
int farmFinish(const std::vector<std::string>& args) {
    if (args.size() != 1) throw Failure("usage: brasswick farm finish RECORD (the job's last step runs it)");
    const Record r = readRecord(args[0]);
    HeldStage h;
    try {
        h = holdStage(r);
    } catch (const Failure& e) {
        writeResult(r, "failed", e.what());
        throw;
    }
    // Its messages go to its log in the staging folder.
    const int log =
        ::open((h.at + "/logs/finish.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log >= 0) {
        std::fflush(stdout);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(log);
    }
    long frames = 0;
    try {
        frames = commitOutput(r.m, h.at);
        writeResult(r, "written", std::to_string(frames) + (frames == 1 ? " frame" : " frames"));
    } catch (const std::exception& e) {
        try {
            writeFile(h.at + "/status/finish", "1\n", 0600);
            writeResult(r, "failed", e.what());
        } catch (const Failure& also) {
            std::fprintf(stderr, "brasswick: %s\n", also.what());
        }
        throw;
    }
    removeStage(h, r.stage);
    std::printf("wrote %ld frames to %s\n", frames, r.m.output.c_str());
    return 0;
}

}  // namespace

int runFarm(const std::vector<std::string>& args, const volatile std::sig_atomic_t& stop) {
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        std::fputs(farmUsage().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? 1 : 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "render") return farmRender(rest, stop);
    if (args[0] == "status") return farmStatus(rest);
    if (args[0] == "retry") return farmRetry(rest, stop);
    if (args[0] == "list") return farmList(rest);
    if (args[0] == "cancel") return farmCancel(rest);
    if (args[0] == "finish") return farmFinish(rest);
    throw Failure("unknown farm command \"" + args[0] + "\" (render, status, retry, list or cancel)");
}

}  // namespace bwk::cli
