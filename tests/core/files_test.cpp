/*
 * Follows file content from a path and bytes into the rows of /file and back out, as plain bytes,
 * as a zip archive or as a reference taken for a download. Paths are cleaned and bounded first; a
 * row then keeps its content either as text in contents or as base64 in _b64, and fileBytes gives
 * the same bytes for both. The two zip helpers use libzip directly, so packing and unpacking are
 * each checked against something other than the store's own code. Tests that mix direct calls with
 * Exec hold the router's mutex for the former and release it for the latter.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "config/factory_router.h"
#include "core/embedded.h"
#include "core/router.h"

namespace nelvar {
namespace {

const Menu& fileMenu() { return *menuAt("/file"); }

// The program's own writes; who may write is the rights tests' business.
const Ctx own = Ctx::program("test");

// Names come in table order, so the comparisons below also fix where new rows are placed.
std::vector<std::string> names(Router& r) {
    std::vector<std::string> out;
    for (const auto& it : r.table("/file").Items) out.push_back(it->get("name"));
    return out;
}

// The entries of an archive, read with libzip itself.
std::map<std::string, std::string> entries(const std::string& archive) {
    std::map<std::string, std::string> out;
    zip_error_t ze;
    zip_error_init(&ze);
    // The final 0 leaves the buffer with the caller: libzip neither copies nor frees it, so
    // archive has to outlive za.
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
    zip_error_fini(&ze);
    if (!za) {
        // A successful open takes over the source; after a failed one it is still ours to free.
        if (src) zip_source_free(src);
        ADD_FAILURE() << "not an archive";
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, i, 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
        out[st.name] = data;
    }
    // Closes without writing anything and releases the source along with the archive.
    zip_discard(za);
    return out;
}

// An archive built with libzip directly, for entries a router would not hold. Sources may
// share one buffer, so large entries cost little memory.
std::string makeZip(const std::vector<std::pair<std::string, std::string_view>>& files) {
    zip_error_t ze;
    zip_error_init(&ze);
    // An empty source that libzip writes the new archive into, so no file on disk is needed.
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
    // zip_close drops the archive's reference to the source. This extra one keeps the written
    // bytes readable afterwards, and the zip_source_free below gives it up.
    zip_source_keep(src);
    // The data is not copied here but read during zip_close, so the views must stay valid until
    // then.
    for (const auto& [name, data] : files)
        zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), 0);
    zip_close(za);
    zip_source_open(src);
    // The size is known only by seeking to the end; the second seek goes back so that the read
    // starts at the first byte.
    zip_source_seek(src, 0, SEEK_END);
    std::string out(static_cast<size_t>(zip_source_tell(src)), '\0');
    zip_source_seek(src, 0, SEEK_SET);
    zip_source_read(src, out.data(), out.size());
    zip_source_close(src);
    zip_source_free(src);
    zip_error_fini(&ze);
    return out;
}

// Backslashes count as slashes, and a .. at the root is dropped. In a/../../../etc/passwd the
// first .. removes a, the other two have nothing to remove, and etc/passwd is left. Three dots are
// an ordinary name.
TEST(FilePaths, CleanPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"\\hotspot\\login.html", "hotspot/login.html"},
        {"/a/../b", "b"},
        {"../../x", "x"},
        {"a/../../../etc/passwd", "etc/passwd"},
        {"..\\..\\windows\\win.ini", "windows/win.ini"},
        {"a//b/", "a/b"},
        {"./a/./b/.", "a/b"},
        {"/", ""},
        {"", ""},
        {"..", ""},
        {"...", "..."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(FilePaths, BoundsOfLengthAndDepth) {
    auto chain = [](size_t n, const std::string& el) {
        std::string p;
        for (size_t i = 0; i < n; i++) p += (p.empty() ? "" : "/") + el;
        return p;
    };
    // Both limits are inclusive. In the last two cases each name is just within its own limit, so
    // the fifth is refused for the length of the path as a whole.
    const std::pair<std::string, std::string> cases[] = {
        {"a.txt", ""},
        {chain(kMaxPathDepth, "d"), ""},
        {chain(kMaxPathDepth + 1, "d"), "failure: folders nested too deep"},
        {std::string(kMaxNameLength, 'n'), ""},
        {std::string(kMaxNameLength + 1, 'n'), "failure: file name too long"},
        {chain(4, std::string(kMaxNameLength, 'n')), ""},
        {chain(5, std::string(kMaxNameLength, 'n')), "failure: file name too long"},
    };
    for (const auto& [path, refusal] : cases) {
        Err e = pathBounds(path);
        EXPECT_EQ(e ? e->Msg : "", refusal) << path.size();
    }

    // Every way into the store keeps them, a folder's move included.
    Router r;
    // Declared after r, so the mutex is unlocked before the router that owns it is destroyed.
    std::lock_guard<std::mutex> l(r.mu);
    const Ctx own = Ctx::program("test");
    EXPECT_TRUE(r.putFile(own, chain(kMaxPathDepth + 1, "d"), "x").err);
    EXPECT_TRUE(r.ensureDir(own, chain(kMaxPathDepth + 1, "d")));
    // top, kMaxPathDepth - 2 folders and f.txt make exactly kMaxPathDepth elements. Moving top to
    // a/top adds one, which is too deep for f.txt although a/top itself has two elements, so a
    // move has to be judged by what lies below the folder.
    ASSERT_TRUE(r.putFile(own, "top/" + chain(kMaxPathDepth - 2, "d") + "/f.txt", "x").item);
    const Menu& files = *menuAt("/file");
    EXPECT_EQ(r.setItem(files, r.byName("/file", "top"), {{"name", "a/top"}}, false),
              Err(trap("failure: folders nested too deep")));
    EXPECT_FALSE(r.setItem(files, r.byName("/file", "top"), {{"name", "renamed"}}, false));
    EXPECT_TRUE(r.byName("/file", "renamed/" + chain(kMaxPathDepth - 2, "d") + "/f.txt"));
    EXPECT_EQ(r.addItem(files, {{"name", chain(kMaxPathDepth + 1, "e")}}, false).err,
              Err(trap("failure: folders nested too deep")));
}

TEST(FilePaths, TypesAndTheTextRule) {
    // The extension is taken from the last element, so the dot in d.v/notes does not count, and it
    // is lowered in case: Logo.PNG becomes .png file.
    const std::pair<std::string, std::string> types[] = {
        {"routeros.npk", "package"}, {"x/setup.auto.rsc", "script"}, {"a.backup", "backup"},
        {"notes", "file"},           {"img/Logo.PNG", ".png file"},  {"d.v/notes", "file"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(fileType(name, false), type) << name;
    EXPECT_EQ(fileType("hotspot", true), "directory");

    const std::string ten = "h\xC3\xA9llo wor";  // ten bytes of UTF-8
    struct Case {
        std::string name;
        std::string content;
        bool text;
    };
    // The size limits depend on the name: notes is text up to 1048575 bytes and no longer at
    // 1048576, while page.html may hold exactly 8 MiB. A zero byte or broken UTF-8 rules text out
    // at any size, and data.bin is not text even with valid UTF-8.
    const Case cases[] = {
        {"notes", ten, true},
        {"data.bin", ten, false},
        {"notes", std::string(2u << 20, 'a'), false},
        {"notes", std::string((1u << 20) - 1, 'a'), true},
        {"notes", std::string(1u << 20, 'a'), false},
        {"cfg.backup", "x", true},
        {"page.HTML", std::string(8u << 20, 'a'), true},
        {"page.html", std::string((8u << 20) + 1, 'a'), false},
        {"a.txt", std::string("a\0b", 3), false},
        {"a.txt", "caf\xE9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTextData(c.name, c.content), c.text) << c.name << " " << c.content.size();
}

TEST(FileStore, PutFileMakesFoldersAndSwitchesStorage) {
    Router r;
    ItemP f = r.putFile(own, "\\flash\\new.txt", "hello").item;
    ASSERT_TRUE(f);
    EXPECT_EQ(names(r), (std::vector<std::string>{"flash", "flash/new.txt"}));
    EXPECT_EQ(r.byName("/file", "flash")->get("type"), "directory");
    EXPECT_EQ(f->get("type"), ".txt file");
    EXPECT_EQ(f->get("contents"), "hello");
    EXPECT_EQ(f->get("size"), "5");
    EXPECT_FALSE(f->get("last-modified").empty());
    EXPECT_TRUE(r.dirty);

    std::string bad = "caf\xE9";
    // Writing an existing name must reuse its row, since others may hold a pointer to it. The lone
    // E9 byte is not valid UTF-8, so the content moves from contents to _b64; size counts the 4
    // real bytes, not the 8 base64 characters.
    ItemP again = r.putFile(own, "flash/new.txt", bad).item;
    EXPECT_EQ(again, f);
    EXPECT_FALSE(f->has("contents"));
    EXPECT_EQ(f->get("_b64"), "Y2Fm6Q==");
    EXPECT_EQ(f->get("size"), "4");
    EXPECT_EQ(fileBytes(*f), bad);

    // Nothing is written under a file, nor over a folder, whose files it would hide.
    r.putFile(own, "a", "plain file");
    auto under = r.putFile(own, "a/b", "x");
    EXPECT_FALSE(under.item);
    ASSERT_TRUE(under.err);
    EXPECT_EQ(under.err->Msg, "failure: a is a file, not a folder");
    EXPECT_EQ(r.ensureDir(own, "a/c")->Msg, "failure: a is a file, not a folder");
    auto over = r.putFile(own, "flash", "x");
    ASSERT_TRUE(over.err);
    EXPECT_EQ(over.err->Msg, "failure: a folder of that name exists");
    EXPECT_EQ(r.byName("/file", "flash")->get("type"), "directory");
    EXPECT_EQ(r.byName("/file", "a")->get("type"), "file");
    // The path cleans to nothing, so there is no name to store under.
    EXPECT_EQ(r.putFile(own, "../", "x").item, nullptr);
    // flash, flash/new.txt and a: the refused writes left no rows behind.
    EXPECT_EQ(names(r).size(), 3u);
}

TEST(FileStore, FilesUnderAFolder) {
    Router r;
    for (const char* p : {"hotspot/login.html", "hotspot/img/logo.png", "hotspot2/x.html"})
        r.putFile(own, p, "x");
    std::vector<std::string> got;
    for (const auto& it : r.filesUnder("/hotspot/")) got.push_back(it->get("name"));
    // The folder itself belongs to the result, and hotspot2 does not, so matching goes by whole
    // path elements rather than by a bare prefix.
    EXPECT_EQ(got, (std::vector<std::string>{"hotspot", "hotspot/login.html", "hotspot/img",
                                             "hotspot/img/logo.png"}));
    EXPECT_EQ(r.filesUnder("").size(), 6u);
}

TEST(FileStore, FolderRemovalAndRenameCarryTheirContents) {
    Router r;
    for (const char* p : {"a/x.txt", "a/c/y.txt", "a/c/d/z.txt", "ab/keep.txt"})
        r.putFile(own, p, "x");
    // The rows below a get the new prefix and keep their places. ab also starts with the letter a
    // and must stay untouched.
    ASSERT_FALSE(r.setItem(fileMenu(), r.byName("/file", "a"), {{"name", "b"}}, false));
    EXPECT_EQ(names(r), (std::vector<std::string>{"b", "b/x.txt", "b/c", "b/c/y.txt", "b/c/d",
                                                  "b/c/d/z.txt", "ab", "ab/keep.txt"}));

    ASSERT_FALSE(r.removeItem(fileMenu(), r.byName("/file", "b/c"), false));
    EXPECT_EQ(names(r), (std::vector<std::string>{"b", "b/x.txt", "ab", "ab/keep.txt"}));
    ASSERT_FALSE(r.removeItem(fileMenu(), r.byName("/file", "b"), false));
    EXPECT_EQ(names(r), (std::vector<std::string>{"ab", "ab/keep.txt"}));

    ItemP f = r.byName("/file", "ab/keep.txt");
    // The new name is cleaned like any path, so the file moves to the root as z.txt. A name that
    // cleans to nothing, as below, is refused and the old one stays.
    ASSERT_FALSE(r.setItem(fileMenu(), f, {{"name", "../../z.txt"}}, false));
    EXPECT_EQ(f->get("name"), "z.txt");
    Err e = r.setItem(fileMenu(), f, {{"name", "/"}}, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Msg, "invalid value for argument name");
    EXPECT_EQ(f->get("name"), "z.txt");
}

TEST(FileStore, ConsoleContentReplacesBase64) {
    Router r;
    ItemP f = r.putFile(own, "logo.png", std::string("\x89PNG\0", 5)).item;
    ASSERT_TRUE(f->has("_b64"));
    // Erased so that the later check proves the set wrote a new time, not that the old one was
    // still there.
    f->erase("last-modified");
    ASSERT_FALSE(r.setItem(fileMenu(), f, {{"contents", "now text"}}, false));
    EXPECT_FALSE(f->has("_b64"));
    EXPECT_EQ(f->get("size"), "8");
    EXPECT_FALSE(f->get("last-modified").empty());
    EXPECT_EQ(fileBytes(*f), "now text");
}

TEST(Zip, PackAndUnpackRoundTrip) {
    Router a;
    const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
    a.putFile(own, "flash/hotspot/login.html", "<html>login</html>");
    a.putFile(own, "flash/hotspot/img/logo.png", png);
    a.ensureDir(own, "flash/hotspot/empty");
    a.putFile(own, "flash/other.txt", "not packed");
    // Entry names start at the packed folder's last element, so flash/hotspot/login.html is stored
    // as hotspot/login.html. Unpacking strips that shared folder again, which gives
    // pages/login.html. The empty folder yields no entry.
    std::string zip = zipFiles(a, "flash/hotspot");
    EXPECT_EQ(entries(zip),
              (std::map<std::string, std::string>{{"hotspot/login.html", "<html>login</html>"},
                                                  {"hotspot/img/logo.png", png}}));

    Router b;
    Unzipped u = unzipInto(b, own, zip, "/pages/");
    EXPECT_EQ(u.err, "");
    EXPECT_EQ(u.names, (std::vector<std::string>{"pages/login.html", "pages/img/logo.png"}));
    EXPECT_EQ(fileBytes(*b.byName("/file", "pages/img/logo.png")), png);
    EXPECT_EQ(b.byName("/file", "pages/login.html")->get("contents"), "<html>login</html>");

    // Packing the root or a top-level folder keeps the full names.
    EXPECT_EQ(entries(zipFiles(a, "flash")).count("flash/other.txt"), 1u);
    EXPECT_EQ(entries(zipFiles(a, "")).size(), 3u);
    // entries reports a failure for bytes that do not open, so an empty folder must still give a
    // readable archive.
    EXPECT_TRUE(entries(zipFiles(a, "flash/hotspot/empty")).empty());
}

TEST(Zip, UnpackSkipsHiddenAndStripsTheSharedTopFolder) {
    Router r;
    std::string zip = makeZip({{"__MACOSX/._a.txt", "junk"},
                               {".DS_Store", "junk"},
                               {"site/", ""},
                               {"site/a.txt", "A"},
                               {"site/../../../escape.txt", "E"},
                               {"site/.hidden", "H"}});
    Unzipped u = unzipInto(r, own, zip, "dest");
    EXPECT_EQ(u.err, "");
    // "escape.txt" cleans to a name outside "site", so nothing is shared and stripped.
    EXPECT_EQ(u.names, (std::vector<std::string>{"dest/site/a.txt", "dest/escape.txt"}));

    // Both entries lie in site, so that folder is stripped, and an empty target unpacks to the
    // root.
    Router s;
    u = unzipInto(s, own, makeZip({{"site/index.html", "i"}, {"site/css/a.css", "c"}}), "");
    EXPECT_EQ(u.names, (std::vector<std::string>{"index.html", "css/a.css"}));
}

TEST(Zip, RefusesWhatIsNoArchiveOrTooLarge) {
    Router r;
    for (std::string junk : {std::string("hello, this is no zip"), std::string()}) {
        Unzipped u = unzipInto(r, own, junk, "dest");
        // rfind with position 0 tests whether the text starts with the prefix; what follows it is
        // left open.
        EXPECT_EQ(u.err.rfind("not a valid zip file: ", 0), 0u) << u.err;
        EXPECT_TRUE(u.names.empty());
    }
    EXPECT_TRUE(r.table("/file").Items.empty());

    // One byte over the limit of a single entry. Such an entry is skipped and named, and the
    // entries after it are still unpacked.
    const std::string big(kMaxZipEntry + 1, ' ');
    Unzipped u =
        unzipInto(r, own, makeZip({{"a.txt", "small"}, {"big.txt", big}, {"c.txt", "c"}}), "d");
    EXPECT_EQ(u.err, "");
    EXPECT_EQ(u.skipped, (std::vector<std::string>{"big.txt is larger than 32 MiB"}));
    EXPECT_EQ(u.names, (std::vector<std::string>{"d/a.txt", "d/c.txt"}));
    EXPECT_FALSE(r.byName("/file", "d/big.txt"));

    // Oversized entries still count towards the total, so many of them end the unpacking.
    Router m;
    u = unzipInto(
        m, own,
        makeZip({{"1.bin", big}, {"2.bin", big}, {"3.bin", big}, {"4.bin", big}, {"5.txt", "x"}}),
        "");
    // Three oversized entries are skipped and the fourth takes the total over the limit, so
    // unpacking ends before 5.txt, small as it is.
    EXPECT_EQ(u.skipped.size(), 3u);
    EXPECT_EQ(u.err, "archive is too large");
    EXPECT_TRUE(u.names.empty());

    // One byte shorter than big, so each part is just allowed. Four of them fill the total exactly
    // and the single byte of 5.txt goes over; the four already unpacked stay and are listed.
    const std::string_view part(big.data(), kMaxZipEntry);
    Router t;
    u = unzipInto(
        t, own,
        makeZip(
            {{"1.txt", part}, {"2.txt", part}, {"3.txt", part}, {"4.txt", part}, {"5.txt", "x"}}),
        "");
    EXPECT_EQ(u.err, "archive is too large");
    EXPECT_EQ(u.names, (std::vector<std::string>{"1.txt", "2.txt", "3.txt", "4.txt"}));
}

TEST(FileStore, HotspotPagesCopyIntoAFolder) {
    Router r;
    copyHotspotPages(r, own, "hs1");
    auto pages = embeddedUnder("hotspot/");
    ASSERT_EQ(pages.size(), 10u);
    for (auto name : pages) {
        std::string_view data;
        ASSERT_TRUE(embedded(name, data));
        // substr(8) cuts off the eight characters of hotspot/, leaving the page's name inside its
        // folder.
        ItemP row = r.byName("/file", "hs1/" + std::string(name.substr(8)));
        ASSERT_TRUE(row) << name;
        EXPECT_TRUE(row->has("contents")) << name;
        EXPECT_EQ(fileBytes(*row), data);
    }
    EXPECT_EQ(r.byName("/file", "hs1/md5.js")->get("type"), ".js file");
    EXPECT_EQ(r.byName("/file", "hs1/errors.txt")->get("type"), ".txt file");
}

}  // namespace
}  // namespace nelvar

namespace nelvar {
namespace {

// On an rb4011 the store holds 62% of 512 MiB; a row standing for a large upload fills it.
TEST(FileStore, GrowthPastTheDiskIsRefusedForEveryWrite) {
    auto r = factoryRouter("rb4011", false);
    r->state = "running";
    // Widened to 64 bits before multiplying, as 536870912 * 62 does not fit in 32. For 512 MiB
    // this gives 332859965 bytes.
    const int64_t room = int64_t{r->model.HddMB} * 1048576 * 62 / 100;
    std::lock_guard<std::mutex> lk(r->mu);
    int64_t others = 0;
    for (const auto& row : r->T["/file"].Items) others += std::stoll(row->get("size"));
    const Ctx own = Ctx::forUser("admin", "ftp");
    ItemP big = r->putFile(own, "big.bin", "x").item;
    ASSERT_TRUE(big);
    // The factory's own files (the hotspot pages) count as well.
    big->put("size", std::to_string(room - 100 - others));
    const size_t rows = r->T["/file"].Items.size();

    // big.bin's recorded size now leaves 100 bytes free. 200 are refused, 50 fit and leave 50, and
    // then the 100 of note.txt are refused.
    auto refused = r->putFile(own, "upload.bin", std::string(200, 'u'));
    EXPECT_FALSE(refused.item);
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err->Msg, "failure: not enough disk space");
    auto fits = r->putFile(own, "fits.bin", std::string(50, 'u'));
    ASSERT_TRUE(fits.item);
    EXPECT_FALSE(fits.err);

    const Menu& files = *menuAt("/file");
    auto added =
        r->addItem(files, {{"name", "note.txt"}, {"contents", std::string(100, 'n')}}, false);
    ASSERT_TRUE(added.err);
    EXPECT_EQ(added.err->Msg, "failure: not enough disk space");
    // An update is charged for its growth: from 50 to 120 bytes takes 70 more, with 50 free.
    EXPECT_EQ(r->setItem(files, r->byName("/file", "fits.bin"),
                         {{"contents", std::string(120, 'n')}}, false),
              Err(trap("failure: not enough disk space")));
    // A smaller content is no growth; the program's own write of a backup counts like any.
    EXPECT_FALSE(r->setItem(files, r->byName("/file", "fits.bin"), {{"contents", "s"}}, false));
    EXPECT_EQ(r->putFile(own, "auto.backup", std::string(4096, 'b'), true).err,
              Err(trap("failure: not enough disk space")));
    // The extra row is fits.bin; a refused write must not leave an empty row.
    EXPECT_EQ(r->T["/file"].Items.size(), rows + 1);
    EXPECT_FALSE(r->byName("/file", "note.txt"));
    EXPECT_FALSE(r->byName("/file", "upload.bin"));
}

// A command that writes large content hands the saves a buffer made before the router lock
// was taken: the row holds exactly its own bytes, and a later save copies no content.
TEST(FileStore, CommandContentComesWithTheSavesBuffer) {
    auto r = factoryRouter("rb4011", false);
    r->state = "running";
    Ctx admin = Ctx::forUser("admin", "api");
    // Just over the size from which content gets a shared buffer; the single byte of two.txt stays
    // below it.
    const std::string big(Item::kShareFrom + 7, 'a');
    ASSERT_TRUE(r->Exec("/file/add", {{"name", "big.txt"}, {"contents", big}}, {}, admin).ok());
    ASSERT_TRUE(r->Exec("/file/add", {{"name", "two.txt"}, {"contents", "x"}}, {}, admin).ok());
    std::lock_guard<std::mutex> lk(r->mu);
    ItemP one = r->byName("/file", "big.txt");
    ItemP two = r->byName("/file", "two.txt");
    ASSERT_TRUE(one && two);
    // The buffer must name this very row as its owner and agree with the row's value, or a save
    // could write bytes that belong to another row or to an older content.
    auto holds = [](const ItemP& row, const std::string& bytes) {
        return row->shared && row->shared->owner == row.get() && row->shared->key == "contents" &&
               row->shared->bytes == bytes && row->get("contents") == bytes;
    };
    EXPECT_TRUE(holds(one, big));
    EXPECT_FALSE(two->shared);

    // A buffer has one owner: of two rows set to the same bytes, the second is copied later.
    std::string next = big;
    next[100] = 'b';
    // Exec takes the mutex itself, so it has to be free here. lk will unlock it at the end of the
    // scope, so it must be locked again by then. The three results are therefore checked after the
    // relock: a failing ASSERT in between would return with the mutex unlocked.
    r->mu.unlock();
    Out set = r->Exec("/file/set", {{"numbers", "big.txt,two.txt"}, {"contents", next}}, {}, admin);
    Out renamed = r->Exec("/file/set", {{"numbers", "big.txt"}, {"name", "moved.txt"}}, {}, admin);
    Out small = r->Exec("/file/set", {{"numbers", "two.txt"}, {"contents", "short"}}, {}, admin);
    r->mu.lock();
    ASSERT_TRUE(set.ok() && renamed.ok() && small.ok());
    EXPECT_TRUE(holds(one, next));  // a rename leaves the content, and its buffer, alone
    EXPECT_EQ(one->get("size"), std::to_string(next.size()));
    EXPECT_FALSE(two->shared);
    EXPECT_EQ(two->get("contents"), "short");
}


// A download takes the content under the lock and decodes it after: what it sends is the
// content as it stood when taken, whatever writes come in between, large or small, text or not.
TEST(FileStore, ContentTakenUnderTheLockIsDecodedAfterIt) {
    Router r;
    std::string binary(Item::kShareFrom + 3, '\0');
    // Steps of 7 run through all 256 byte values, zero included, before they repeat.
    for (size_t i = 0; i < binary.size(); i++) binary[i] = static_cast<char>(i * 7);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"small.txt", "hello"},
        {"small.bin", std::string("\x89PNG\0", 5)},
        {"big.txt", std::string(Item::kShareFrom + 1, 'a')},
        {"big.bin", binary},
    };
    for (const auto& [name, bytes] : cases) {
        ItemP f = r.putFile(own, name, bytes).item;
        ASSERT_TRUE(f) << name;
        // Taken before the rewrite and read after it. The same row then holds the new bytes, so
        // the old ones must come from what the reference kept, for text and base64, below and
        // above kShareFrom.
        FileBytesRef ref(*f);
        ASSERT_TRUE(r.putFile(own, name, "rewritten").item) << name;
        EXPECT_EQ(ref.bytes(), bytes) << name;
        EXPECT_EQ(FileBytesRef(*f).bytes(), "rewritten") << name;
    }
}
}  // namespace
}  // namespace nelvar
