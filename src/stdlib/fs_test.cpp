/*
 * Tests the `fs` module, and the `path` functions close to it, by calling members as a script
 * would, on real files. Each test gets its own temporary directory as the script's working
 * directory, so relative paths land there and are removed afterwards. Results are mostly compared
 * as the text from Show: the display text, a colon and the type, or "ERR " and the message.
 * Helpers such as Put, ModeOf and Tree go to the file system directly, so the module's effects are
 * checked without using the module itself.
 */
#include "stdlib/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "runtime/array.h"
#include "runtime/object.h"
#include "stdlib/binary.h"
#include "stdlib/path.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

namespace stdfs = std::filesystem;
using runtime::Value;
using testing::CallMember;
using testing::Show;
using types::Kind;

Value S(std::string_view s) { return runtime::NewStr(s); }
Value I(int64_t v) { return runtime::NewInt(v); }

// A fresh directory that is the script working directory of the calls.
class FsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in `tmpl` itself, so the string holds the real directory
  // name only after the call.
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "tavik-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto d = std::make_shared<runtime::ContextData>();
    d->cwd = dir_;
    ctx_ = std::make_unique<runtime::Context>(d);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  base::Result<Value> Fs(const char* member, std::vector<Value> args) {
    return CallMember(*fs_, member, *ctx_, std::move(args));
  }
  base::Result<Value> Path(const char* member, std::vector<Value> args) {
    return CallMember(*path_, member, *ctx_, std::move(args));
  }
  std::string At(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  // Sets up a file without going through fs.write, making its parent directories too. Binary mode
  // keeps the bytes as given.
  void Put(std::string_view rel, std::string_view text) const {
    stdfs::create_directories(stdfs::path(At(rel)).parent_path());
    std::ofstream(At(rel), std::ios::binary) << text;
  }
  // Uses stat, so a link reports its target's mode. The mask also keeps the three bits above the
  // ordinary permissions, which lets a test see that they stay off.
  unsigned ModeOf(std::string_view rel) const {
    struct stat st {};
    EXPECT_EQ(::stat(At(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // The names in the working directory's tree, to see that nothing was left behind.
  std::vector<std::string> Tree() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_)) {
      names.push_back(stdfs::relative(e.path(), dir_).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before a test compares them.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::unique_ptr<runtime::Context> ctx_;
  // Built without an image maker, so fs.image reports missing support here; the image test builds
  // a second module with one.
  runtime::Ref<runtime::Module> fs_ = FSModule();
  runtime::Ref<runtime::Module> path_ = PathModule();
};

TEST_F(FsTest, WriteCreatesDirectoriesAndReadGivesTheDisplayText) {
  EXPECT_EQ(Show(Fs("write", {S("a/b/notes.txt"), S("merhaba")})), "null:null?");
  EXPECT_EQ(Show(Fs("read", {S("a/b/notes.txt")})), "merhaba:text");
  // An absolute path is used as it is, and the float 2.0 is stored as its display text "2".
  EXPECT_EQ(Show(Fs("write", {S(At("n.txt")), Value::Float(2.0)})), "null:null?");
  // There is no directory `x`, so this works only because the path is simplified before the system
  // sees it.
  EXPECT_EQ(Show(Fs("read", {S("./x/../n.txt")})), "2:text");
  // A second write replaces the content and keeps the permission a script gave the file.
  ASSERT_TRUE(Fs("chmod", {S("n.txt"), I(600)}).ok());
  ASSERT_TRUE(Fs("write", {S("n.txt"), S("yeni")}).ok());
  EXPECT_EQ(Show(Fs("read", {S("n.txt")})), "yeni:text");
  EXPECT_EQ(ModeOf("n.txt"), 0600u);
  // A binary value is written as its display text, not as its bytes.
  ASSERT_TRUE(Fs("write", {S("bin.txt"), NewBinaryValue("abc")}).ok());
  EXPECT_EQ(Show(Fs("read", {S("bin.txt")})), "binary{length: 3}:text");
  // The full listing also shows that no ".tmp-" file stayed behind after the writes.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a", "a/b", "a/b/notes.txt", "bin.txt", "n.txt"}));
}

TEST_F(FsTest, NewFilesAndDirectoriesFollowTheUmask) {
  // The mask 027 removes group write and all rights of others: files made with 0644 become 0640,
  // and directories made with 0755 become 0750. The umask belongs to the whole process, so the old
  // one is put back after the calls.
  const mode_t old = ::umask(027);
  ASSERT_TRUE(Fs("write", {S("d/f.txt"), S("x")}).ok());
  ASSERT_TRUE(Fs("append", {S("e/g.txt"), S("x")}).ok());
  ASSERT_TRUE(Fs("mkdir", {S("m/n")}).ok());
  ::umask(old);
  EXPECT_EQ(ModeOf("d/f.txt"), 0640u);
  EXPECT_EQ(ModeOf("e/g.txt"), 0640u);
  EXPECT_EQ(ModeOf("d"), 0750u);
  EXPECT_EQ(ModeOf("m/n"), 0750u);
}

// A rename onto the link's own name would replace the link with a plain file. The test checks both
// that the link is still there and that its target has the new text.
TEST_F(FsTest, WriteThroughALinkKeepsTheLink) {
  Put("real.txt", "old");
  stdfs::create_symlink(At("real.txt"), At("link.txt"));
  ASSERT_TRUE(Fs("write", {S("link.txt"), S("new")}).ok());
  EXPECT_TRUE(stdfs::is_symlink(At("link.txt")));
  EXPECT_EQ(Show(Fs("read", {S("real.txt")})), "new:text");
}

TEST_F(FsTest, FailedWritesLeaveNothingHalfWritten) {
  Put("keep.txt", "whole");
  stdfs::create_directory(At("adir"));
  // WriteWholeFile refuses a directory before it creates a temporary file, and the message names
  // the path that was asked for.
  EXPECT_EQ(Show(Fs("write", {S("adir"), S("x")})),
            "ERR dosya yazilamadi: open " + At("adir") + ": Is a directory");
  // A parent that is a file: the directories cannot be made.
  EXPECT_EQ(Show(Fs("write", {S("keep.txt/x"), S("x")})),
            "ERR dizin olusturulamadi: mkdir " + At("keep.txt") + ": Not a directory");
  // Mode 0500 takes away the right to create entries in the directory, so the temporary file
  // cannot be opened. The message still names the target, not the temporary name.
  if (::geteuid() != 0) {  // root writes anywhere
    ::chmod(At("adir").c_str(), 0500);
    // The result is stored first so that the directory gets its rights back before the comparison.
    const std::string got = Show(Fs("write", {S("adir/new.txt"), S("x")}));
    ::chmod(At("adir").c_str(), 0700);
    EXPECT_EQ(got, "ERR dosya yazilamadi: open " + At("adir/new.txt") + ": Permission denied");
  }
  EXPECT_EQ(Show(Fs("read", {S("keep.txt")})), "whole:text");
  // After all three kinds of failure only the two entries made at the start remain.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"adir", "keep.txt"}));
}

// The first call makes both the directory and the file; the second adds the display text of the
// number 2, giving "bir2". Opening a directory for writing fails at once, so that error comes from
// open.
TEST_F(FsTest, AppendAddsAtTheEnd) {
  ASSERT_TRUE(Fs("append", {S("log/a.log"), S("bir")}).ok());
  ASSERT_TRUE(Fs("append", {S("log/a.log"), I(2)}).ok());
  EXPECT_EQ(Show(Fs("read", {S("log/a.log")})), "bir2:text");
  stdfs::create_directory(At("d"));
  EXPECT_EQ(Show(Fs("append", {S("d"), S("x")})),
            "ERR dosya acilamadi: open " + At("d") + ": Is a directory");
}

TEST_F(FsTest, ReadBytesKeepsEveryByte) {
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. The six bytes are 00, ff, fe, a space, "a" and a newline.
  const std::string bytes("\x00\xff\xfe a\n", 6);
  Put("blob", bytes);
  const auto r = Fs("read_bytes", {S("blob")});
  ASSERT_TRUE(r.ok()) << Show(r);
  EXPECT_EQ(BytesOf(*r), bytes);
  EXPECT_EQ(Show(Fs("read", {S("blob")})), bytes + ":text");
  EXPECT_EQ(Show(Fs("read_bytes", {S("none")})),
            "ERR dosya okunamadi: open " + At("none") + ": No such file or directory");
  // A directory can be opened for reading, so the failure comes only from read, and the message
  // says so.
  EXPECT_EQ(Show(Fs("read", {S(dir_)})), "ERR dosya okunamadi: read " + dir_ + ": Is a directory");
}

TEST_F(FsTest, ListAndFiles) {
  Put("b.JPG", "12");
  Put("a.jpg", "1");
  Put("c.png", "");
  Put("noext", "");
  Put("sub.jpg/inner.jpg", "");  // a directory: listed by fs.list only
  // The second argument is ignored because fs.list does not check the argument count.
  EXPECT_EQ(Show(Fs("list", {S("."), S("ignored")})),
            "[\"a.jpg\", \"b.JPG\", \"c.png\", \"noext\", \"sub.jpg\"]:array");

  // Puts each file object into the short form "name(ext,size) ", so that one string covers the
  // order, the extension and the size. A failed result gives its error text instead.
  auto names = [](const base::Result<Value>& r) {
    if (!r) return Show(r);
    std::string out;
    for (const Value& item : r->AsArray()->Items) {
      const runtime::Object* o = item.AsObject();
      out += o->Get("name")->Display() + "(" + o->Get("ext")->Display() + "," +
             o->Get("size")->Display() + ") ";
    }
    return out;
  };
  EXPECT_EQ(names(Path("files", {S(dir_)})),
            "a.jpg(.jpg,1) b.JPG(.JPG,2) c.png(.png,0) noext(,0) ");
  // The filter works with or without the leading dot and in either letter case, while the reported
  // extension keeps the case of the file name.
  for (const char* filter : {"JPG", ".jpg", "jpg"}) {
    auto opts = runtime::NewObject();
    opts->Set("path", S("."));
    opts->Set("extension", S(filter));
    EXPECT_EQ(names(Path("files", {Value(opts)})), "a.jpg(.jpg,1) b.JPG(.JPG,2) ") << filter;
  }
  auto opts = runtime::NewObject();
  // A raw value is accepted as the `path` field of the options object, but further down the same
  // value is refused as the direct argument.
  opts->Set("path", Value::Raw("."));
  opts->Set("extension", I(5));  // not a text: no filter
  EXPECT_EQ(names(Path("files", {Value(opts)})), names(Path("files", {S(".")})));

  const auto first = Path("files", {S(".")});
  const runtime::Object* o = first->AsArray()->Items[0].AsObject();
  // Checks the order of the keys as well as their names.
  EXPECT_EQ(o->Keys(), (std::vector<std::string>{"name", "path", "dir", "ext", "size"}));
  EXPECT_EQ(o->Get("path")->Display(), At("a.jpg"));
  EXPECT_EQ(o->Get("dir")->Display(), dir_);

  EXPECT_EQ(Show(Path("files", {Value(runtime::NewObject())})),
            "ERR path.files icin 'path' alani metin olmalidir");
  EXPECT_EQ(Show(Path("files", {Value::Raw(".")})),
            "ERR path.files bir metin ya da {path, extension} nesnesi bekler");
  EXPECT_EQ(Show(Path("files", {S("none")})),
            "ERR dizin okunamadi: open " + At("none") + ": No such file or directory");
  EXPECT_EQ(Show(Fs("list", {S("a.jpg")})),
            "ERR dizin okunamadi: open " + At("a.jpg") + ": Not a directory");
}

// The cases run in order on one file. A successful call is checked by the mode it leaves, a
// refused one by its message alone. 789 is refused at its last digit, while 1890 passes the 0 and
// is refused at the 9.
TEST_F(FsTest, ChmodReadsDecimalDigitsAsOctal) {
  Put("f", "");
  struct Case {
    int64_t perm;
    const char* want;  // the result, or the mode after it
  };
  const Case cases[] = {
      {755, "0755"},
      {644, "0644"},
      {0, "0000"},
      {7777, "0777"},  // only the permission bits
      {789, "ERR fs.chmod: izin sekizlik yazilir, 789 gecersiz (ornek: 755, 644)"},
      {1890, "ERR fs.chmod: izin sekizlik yazilir, 1890 gecersiz (ornek: 755, 644)"},
      {-1, "ERR fs.chmod: izin negatif olamaz"},
  };
  for (const Case& c : cases) {
    const auto r = Fs("chmod", {S("./f"), I(c.perm)});
    if (!r) {
      EXPECT_EQ(Show(r), c.want) << c.perm;
      continue;
    }
    EXPECT_EQ(Show(r), "./f:string") << c.perm;  // the path exactly as passed
    // ModeOf gives at most four octal digits, so the text and its closing NUL fit.
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", ModeOf("f"));
    EXPECT_EQ(std::string(octal), c.want) << c.perm;
  }
  EXPECT_EQ(OctalDigits(755), 0755u);
  // A float is refused even when it is a whole number, and the message names its type.
  EXPECT_EQ(Show(Fs("chmod", {S("f"), Value::Float(755)})),
            "ERR fs.chmod icin 2. parametre tamsayi olmalidir, float64 verildi");
  EXPECT_EQ(Show(Fs("chmod", {S("missing"), I(644)})),
            "ERR izin ayarlanamadi: chmod " + At("missing") + ": No such file or directory");
}

// Covers both ways fs.remove can succeed, unlink for a file and rmdir for an empty directory, and
// the reasons it reports when neither works.
TEST_F(FsTest, RemoveMkdirExists) {
  Put("f", "");
  Put("full/x", "");
  stdfs::create_directory(At("empty"));
  EXPECT_EQ(Show(Fs("exists", {S("f"), S("second is ignored")})), "true:bool");
  EXPECT_EQ(Show(Path("exists", {S("nope")})), "false:bool");
  EXPECT_EQ(Show(Fs("remove", {S("f")})), "null:null?");
  EXPECT_EQ(Show(Fs("exists", {S("f")})), "false:bool");
  EXPECT_EQ(Show(Fs("remove", {S("empty")})), "null:null?");
  // unlink cannot remove a directory, so the reason shown is the one from rmdir.
  EXPECT_EQ(Show(Fs("remove", {S("full")})),
            "ERR dosya silinemedi: remove " + At("full") + ": Directory not empty");
  EXPECT_EQ(Show(Fs("remove", {S("gone")})),
            "ERR dosya silinemedi: remove " + At("gone") + ": No such file or directory");
  EXPECT_EQ(Show(Fs("mkdir", {S("full")})), "null:null?");  // existing: no error
  // The message names `full/x`, the file that stands in the way, and not the whole path that was
  // asked for.
  EXPECT_EQ(Show(Fs("mkdir", {S("full/x/y")})),
            "ERR dizin olusturulamadi: mkdir " + At("full/x") + ": Not a directory");
}

TEST_F(FsTest, ArgumentMessages) {
  // The explicit length keeps the NUL and the "b" after it; without it the string would end at
  // "a".
  const std::string nul("a\0b", 3);
  EXPECT_EQ(Show(Fs("read", {I(5)})),
            "ERR fs.read icin 1. parametre metin olmalidir, int8 verildi");
  // Members with a fixed count report how many arguments they expect, while fs.exists, which
  // allows extra ones, reports that the first is missing.
  EXPECT_EQ(Show(Fs("read", {})), "ERR fs.read 1 parametre bekler, 0 verildi");
  EXPECT_EQ(Show(Fs("write", {S("a")})), "ERR fs.write 2 parametre bekler, 1 verildi");
  EXPECT_EQ(Show(Fs("exists", {})), "ERR fs.exists icin 1. parametre eksik");
  EXPECT_EQ(Show(Fs("remove", {Value::Null()})),
            "ERR fs.remove icin 1. parametre metin olmalidir, null? verildi");
  EXPECT_EQ(Show(Fs("write", {S(nul), S("x")})), "ERR fs.write: dosya yolu NUL karakteri iceremez");
  EXPECT_EQ(Show(Fs("exists", {S(nul)})), "ERR fs.exists: dosya yolu NUL karakteri iceremez");
  // The refused writes, one of them with a NUL in its path, created nothing.
  EXPECT_EQ(Tree(), std::vector<std::string>{});
}

TEST_F(FsTest, ImageTakesBinaryContent) {
  // No maker is set here, yet the message is about the argument, since that check comes first.
  EXPECT_EQ(Show(Fs("image", {S("photo.png")})),
            "ERR fs.image ikili bir icerik bekler ($file.content gibi), string verildi");
  EXPECT_EQ(Show(Fs("image", {NewBinaryValue("x")})),
            "ERR fs.image: goruntu destegi bu surumde yok");
  // This maker returns its bytes inside a text, so the result shows that the content of the binary
  // value reached it unchanged.
  const auto with_maker = FSModule([](const runtime::Context&, std::string bytes) {
    return base::Result<Value>(runtime::NewStr("image of " + bytes));
  });
  EXPECT_EQ(Show(CallMember(*with_maker, "image", *ctx_, {NewBinaryValue("png")})),
            "image of png:string");
}

}  // namespace
}  // namespace tavik::stdlib
