#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/path_commands.hpp"
#include "data_dir_fixture.hpp"

namespace fs = std::filesystem;

TEST(OfficeLockNames, CountCharactersNotBytes) {
    using A = std::array<std::string, 3>;
    EXPECT_EQ(tez::office_lock_names("Report.docx"), (A{"~$port.docx", "~$Report.docx", ".~lock.Report.docx#"}));
    EXPECT_EQ(tez::office_lock_names("ab.docx"), (A{"~$.docx", "~$ab.docx", ".~lock.ab.docx#"}));
    EXPECT_EQ(tez::office_lock_names("ab"), (A{"~$ab", "~$ab", ".~lock.ab#"}));
    EXPECT_EQ(tez::office_lock_names("a"), (A{"~$a", "~$a", ".~lock.a#"}));
    EXPECT_EQ(tez::office_lock_names("abc"), (A{"~$c", "~$abc", ".~lock.abc#"}));
    EXPECT_EQ(tez::office_lock_names("Ölbild.xlsx"), (A{"~$bild.xlsx", "~$Ölbild.xlsx", ".~lock.Ölbild.xlsx#"}));
    EXPECT_EQ(tez::office_lock_names("Ö€x.docx"), (A{"~$x.docx", "~$Ö€x.docx", ".~lock.Ö€x.docx#"}));
    EXPECT_EQ(tez::office_lock_names("Ö€"), (A{"~$Ö€", "~$Ö€", ".~lock.Ö€#"}));
}

class PathCommandsTest : public tez::test::DataDirTest {
protected:
    PathCommandsTest() : data(root / "Data") {
        fs::create_directories(data / "Editing");
        fs::create_directories(data / "Other");
        put_in_force(data);
    }
    void touch(const fs::path& p, const std::string& bytes = "x", fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        write(p, bytes);
        fs::permissions(p, perms);
    }
    fs::path data;
};

TEST_F(PathCommandsTest, OfficeLockedByAnyOfTheThreeNames) {
    const fs::path doc = data / "Editing" / "Ölbild.xlsx";
    touch(doc);
    EXPECT_EQ(tez::is_office_locked(app, doc.string()).value(), false);
    for (const char* lock : {"~$bild.xlsx", "~$Ölbild.xlsx", ".~lock.Ölbild.xlsx#"}) {
        touch(data / "Editing" / lock);
        EXPECT_EQ(tez::is_office_locked(app, doc.string()).value(), true) << lock;
        fs::remove(data / "Editing" / lock);
    }
    // Not a lock: the byte-wise cut, another folder, a dangling link.
    touch(data / "Editing" / "~$lbild.xlsx");
    touch(data / "Other" / "~$Ölbild.xlsx");
    fs::create_symlink(data / "gone", data / "Editing" / ".~lock.Ölbild.xlsx#");
    EXPECT_EQ(tez::is_office_locked(app, doc.string()).value(), false);
}

TEST_F(PathCommandsTest, OfficeLockForMissingDocumentsAndFolders) {
    touch(data / "Editing" / ".~lock.new.docx#");
    EXPECT_EQ(tez::is_office_locked(app, (data / "Editing/new.docx").string()).value(), true);
    touch(data / ".~lock.Editing#");
    EXPECT_EQ(tez::is_office_locked(app, (data / "Editing").string()).value(), true);

    struct Case { std::string path; std::string want; };
    const std::string d = data.string();
    for (const auto& c : {Case{d + "/Missing/a.docx", "canonicalize parent " + d + "/Missing: No such file or directory (os error 2)"},
                          Case{root.string() + "/elsewhere.docx", "path not inside data directory: " + root.string() + "/elsewhere.docx"},
                          Case{d + "/Editing/bad\xff.docx", "no filename: " + d + "/Editing/bad\xEF\xBF\xBD.docx"}}) {
        auto r = tez::is_office_locked(app, c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST_F(PathCommandsTest, OpenPassesDocumentsAndFoldersToTheOpener) {
    touch(data / "Editing/Report.docx", "PK\x03\x04 not really a docx");
    touch(data / "Editing/scan.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
    touch(data / "Editing/notes.txt", "plain words\n");
    touch(data / "Editing/page.html", "<!doctype html><script>alert(1)</script>\n");
    touch(data / "Editing/drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>\n");
    for (const fs::path& p : {data / "Editing/Report.docx", data / "Editing/scan.pdf", data / "Editing/notes.txt",
                              data / "Editing/page.html", data / "Editing/drawing.svg", data / "Editing", data}) {
        auto st = tez::open_data_path(app, p.string());
        EXPECT_TRUE(st.ok()) << p << ": " << st.error();
    }
    EXPECT_EQ(opened, (std::vector<fs::path>{data / "Editing/Report.docx", data / "Editing/scan.pdf",
                                              data / "Editing/notes.txt", data / "Editing/page.html",
                                              data / "Editing/drawing.svg", data / "Editing", data}));
}

TEST_F(PathCommandsTest, OpenRefusesFilesThatWouldRunAsPrograms) {
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    touch(data / "Editing/run.sh", "#!/bin/sh\necho hi\n", rw | fs::perms::owner_exec);
    touch(data / "Editing/report.docx", "PK\x03\x04", rw | fs::perms::others_exec);
    touch(data / "Editing/app.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c id\n", rw);
    touch(data / "Editing/App.DESKTOP", "[Desktop Entry]\n", rw);
    touch(data / "Editing/tool.exe", "MZ\x90\x00\x03", rw);
    touch(data / "Editing/setup.jar", "PK\x03\x04", rw);
    // A program under a document's name.
    fs::copy_file("/bin/true", data / "Editing/invoice.pdf");
    fs::permissions(data / "Editing/invoice.pdf", rw);
    touch(data / "Editing/script.sh", "#!/bin/sh\nrm -rf ~\n", rw);
    touch(data / "Editing/tool.py", "import os\nos.system('id')\n", rw);
    // Installer packages and other systems' scripts, whatever the bytes say.
    touch(data / "Editing/update.deb", "!<arch>\ndebian-binary   ", rw);
    touch(data / "Editing/update.rpm", "\xed\xab\xee\xdb", rw);
    touch(data / "Editing/app.flatpakref", "[Flatpak Ref]\nName=org.x\n", rw);
    touch(data / "Editing/page.php", "<?php system('id'); ?>\n", rw);
    touch(data / "Editing/run.BAT", "@echo off\r\n", rw);
    touch(data / "Editing/run.cmd", "@echo off\r\n", rw);

    struct Case { const char* name; const char* cause; };
    for (auto c : {Case{"run.sh", "the file is marked executable and would be run, not opened"},
                   Case{"report.docx", "the file is marked executable and would be run, not opened"},
                   Case{"app.desktop", "the file is a desktop launcher and would be run, not opened"},
                   Case{"App.DESKTOP", "the file is a desktop launcher and would be run, not opened"},
                   Case{"tool.exe", nullptr}, Case{"setup.jar", nullptr}, Case{"invoice.pdf", nullptr},
                   Case{"script.sh", nullptr}, Case{"tool.py", nullptr},
                   Case{"update.deb", "the file is of a program type (.deb) and would be run, not opened"},
                   Case{"update.rpm", nullptr}, Case{"app.flatpakref", nullptr}, Case{"page.php", nullptr},
                   Case{"run.BAT", "the file is of a program type (.bat) and would be run, not opened"},
                   Case{"run.cmd", nullptr}}) {
        const fs::path p = data / "Editing" / c.name;
        auto st = tez::open_data_path(app, p.string());
        ASSERT_FALSE(st.ok()) << c.name;
        const std::string prefix = "open_path " + p.string() + ": ";
        EXPECT_EQ(st.error().substr(0, prefix.size()), prefix);
        if (c.cause)
            EXPECT_EQ(st.error(), prefix + c.cause);
        else
            EXPECT_NE(st.error().find("would be run, not opened"), std::string::npos) << st.error();
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(PathCommandsTest, OpenAndRevealRefuseOutsideAndReportOpenerFailures) {
    touch(root / "outside.txt");
    for (auto* cmd : {+[](tez::AppHandle& a, std::string_view p) { return tez::open_data_path(a, p); },
                      +[](tez::AppHandle& a, std::string_view p) { return tez::reveal_data_path(a, p); }}) {
        auto st = cmd(app, (root / "outside.txt").string());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "path not inside data directory: " + (root / "outside.txt").string());
    }
    app.desktop.open_path = [](const fs::path&) { return tez::Status(tez::err("No such file or directory (os error 2)")); };
    app.desktop.reveal_path = [](const fs::path&) { return tez::Status(tez::err("no file manager")); };
    const fs::path missing = data / "Editing/missing.docx";
    EXPECT_EQ(tez::open_data_path(app, missing.string()).error(),
              "open_path " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(tez::reveal_data_path(app, missing.string()).error(),
              "reveal_item_in_dir " + missing.string() + ": no file manager");
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(revealed.empty());
}
