// Output that appears only when complete, never over an input, never over
// a file that appeared meanwhile unless --overwrite was given.
#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

class CliStaging : public ToolTest {};

TEST_F(CliStaging, TemporaryFileSitsBesideTheTargetAndMovesIntoPlace) {
    Staging s(false);
    const std::string temp = s.add(path("out.png"));
    EXPECT_EQ(temp.rfind(dir_ + "/.out.", 0), 0u) << temp;  // hidden, same folder
    EXPECT_EQ(extensionOf(temp), ".png");                    // the format stays named
    writeText(baseName(temp), "frame");
    EXPECT_FALSE(exists("out.png"));
    s.commit();
    EXPECT_EQ(files(), (std::vector<std::string>{"out.png"}));
}

TEST_F(CliStaging, WhatIsNotCommittedIsRemoved) {
    {
        Staging s(false);
        writeText(baseName(s.add(path("a.exr"))), "a");
        writeText(baseName(s.add(path("b.exr"))), "b");
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(CliStaging, AFileThatAppearedMeanwhileIsKept) {
    Staging s(false);
    writeText(baseName(s.add(path("out.png"))), "new");
    writeText("out.png", "someone else's");
    EXPECT_THROW(s.commit(), Failure);
    s.discard();
    std::ifstream f(path("out.png"));
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "someone else's");
    EXPECT_EQ(files(), (std::vector<std::string>{"out.png"}));
}

TEST_F(CliStaging, ASequenceCommitsAllOrNothing) {
    // Checked before the first move: a target that appeared meanwhile stops
    // the commit with nothing moved.
    {
        Staging s(false);
        for (const char* n : {"f.1.png", "f.2.png", "f.3.png"}) writeText(baseName(s.add(path(n))), n);
        writeText("f.3.png", "someone else's");
        EXPECT_THROW(s.commit(), Failure);
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"f.3.png"}));
    // With --overwrite a rename that fails midway names the files already in place.
    Staging s(true);
    for (const char* n : {"g.1.png", "g.2.png", "g.3.png"}) writeText(baseName(s.add(path(n))), n);
    std::filesystem::create_directories(path("g.3.png/inside"));  // a folder no file can replace
    try {
        s.commit();
        ADD_FAILURE() << "the commit went through";
    } catch (const Failure& f) {
        const std::string m = f.what();
        EXPECT_NE(m.find("can't move " + path("g.3.png") + " into place"), std::string::npos) << m;
        EXPECT_NE(m.find("2 files are already in place (" + path("g.1.png") + " to " + path("g.2.png") + ")"),
                  std::string::npos)
            << m;
    }
}

TEST_F(CliStaging, OverwriteReplacesButNeverAnInput) {
    writeText("old.png", "old");
    writeText("in.png", "in");
    Staging s(true);
    s.protect(path("in.png"));
    writeText(baseName(s.add(path("old.png"))), "new");
    EXPECT_THROW(s.add(path("in.png")), Failure);
    EXPECT_THROW(s.add(path("old.png")), Failure);  // the same target twice
    s.commit();
    std::ifstream f(path("old.png"));
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new");
}

TEST_F(CliStaging, SequenceFramesOnDiskAreFoundInOrder) {
    for (const char* name : {"s.0003.png", "s.0001.png", "s.0010.png", "s.01.png", "s.0002.exr", "t.0004.png"})
        writeText(name, "x");
    Pattern p;
    ASSERT_TRUE(parsePattern(path("s.%04d.png"), p));
    EXPECT_EQ(listFrames(p), (std::vector<long>{1, 3, 10}));
}

}  // namespace
}  // namespace bwk::cli::test
