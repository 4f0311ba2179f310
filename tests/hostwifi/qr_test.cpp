#include "hostwifi/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/command_output.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(QR, ReedSolomonMatchesTheStandardsWorkedExample) {
    // "HELLO WORLD" at 1-M: the data codewords and the ten error-correction codewords that
    // every description of the standard works through.
    std::vector<uint8_t> data = {32, 91, 11,  120, 209, 114, 220, 77,
                                 67, 64, 236, 17,  236, 17,  236, 17};
    std::vector<uint8_t> want = {196, 35, 39, 119, 235, 215, 231, 226, 93, 23};
    EXPECT_EQ(rsEncode(data, 10), want);
}

TEST(QR, VersionFollowsTheByteLength) {
    struct Case {
        size_t len;
        int side;  // modules; 0: too long
    } cases[] = {{0, 21}, {14, 21}, {15, 25}, {180, 53}, {181, 57}, {213, 57}, {214, 0}};
    for (const Case& c : cases) {
        QRMatrix m;
        std::string err;
        bool ok = qrEncode(std::string(c.len, 'a'), m, err);
        if (c.side == 0) {
            EXPECT_FALSE(ok) << c.len;
            EXPECT_EQ(err, "text too long for a QR code");
            std::string svgErr;
            EXPECT_EQ(qrSVG(std::string(c.len, 'a'), 240, svgErr), "");
            EXPECT_EQ(svgErr, "text too long for a QR code");
            continue;
        }
        ASSERT_TRUE(ok) << c.len << ": " << err;
        EXPECT_EQ(static_cast<int>(m.size()), c.side) << c.len;
    }
}

TEST(QR, SVGForm) {
    std::string err;
    std::string svg = qrSVG("hello", 240, err);
    ASSERT_EQ(err, "");
    const std::string head =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" width=\"240\" "
        "height=\"240\" shape-rendering=\"crispEdges\"><rect width=\"29\" height=\"29\" "
        "fill=\"#fff\"/><path fill=\"#1e252d\" d=\"M4 4h1v1h-1zM5 4h1v1h-1z";
    EXPECT_EQ(svg.substr(0, head.size()), head);
    EXPECT_EQ(svg.substr(svg.size() - 9), "\"/></svg>");
}

TEST(QR, PenaltyTerms) {
    auto square = [](int n, bool dark) { return QRMatrix(n, std::vector<bool>(n, dark)); };
    // Five runs of five in each direction (3 each), sixteen 2 × 2 blocks (3 each), all dark
    // (10 × 50 / 5).
    EXPECT_EQ(qrPenalty(square(5, true)), 30 + 48 + 100);
    // A checkerboard has no runs, blocks or finder look-alikes, and 61 dark of 121 reads as
    // 50 %.
    QRMatrix chk(11, std::vector<bool>(11));
    for (int i = 0; i < 11; i++)
        for (int j = 0; j < 11; j++) chk[i][j] = (i + j) % 2 == 0;
    EXPECT_EQ(qrPenalty(chk), 0);
    // A finder look-alike in the top row of a checkerboard costs 40 on top of the runs it
    // makes, read in either direction.
    QRMatrix f = chk;
    const bool pattern[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
    for (int j = 0; j < 11; j++) f[0][j] = pattern[j];
    int withFinder = qrPenalty(f);
    // Its mirror image scores the same.
    QRMatrix g = chk;
    for (int j = 0; j < 11; j++) g[0][j] = pattern[10 - j];
    EXPECT_EQ(qrPenalty(g), withFinder);
    EXPECT_EQ(withFinder, 40);
}

TEST(QR, WifiJoinText) {
    struct Case {
        const char *ssid, *pass, *want;
    } cases[] = {
        {"Nelvar-Hotspot", "", "WIFI:T:nopass;S:Nelvar-Hotspot;;"},
        {"a;b", "p:w", "WIFI:T:WPA;S:a\\;b;P:p\\:w;;"},
        {"back\\slash", "x,\"y\"", "WIFI:T:WPA;S:back\\\\slash;P:x\\,\\\"y\\\";;"},
    };
    for (const Case& c : cases) EXPECT_EQ(wifiQR(c.ssid, c.pass), c.want) << c.ssid;
}

// What a real reader makes of the picture: rendered by librsvg, read by zbar.
std::string decode(testing::ScratchDir& dir, const std::string& svg) {
    std::string in = dir.str() + "/q.svg", png = dir.str() + "/q.png";
    std::ofstream(in) << svg;
    std::string cmd = "rsvg-convert -w 400 -h 400 -b white " + in + " -o " + png +
                      " && zbarimg -q -Sbinary --raw " + png;
    int rc = 0;
    std::string out = testing::commandOutput(cmd, rc);
    if (rc == -1) return "<popen failed>";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(QR, ReadersDecodeTheExactBytes) {
    if (access("/usr/bin/zbarimg", X_OK) != 0 || access("/usr/bin/rsvg-convert", X_OK) != 0)
        GTEST_SKIP() << "zbarimg or rsvg-convert missing";
    testing::ScratchDir dir;
    std::string words = "Nelvar é ü 漢字 ";
    std::vector<std::string> texts = {"", "WIFI:T:WPA;S:caf\xC3\xA9\\;1;P:p\\:w;;"};
    for (size_t len : {14, 15, 100, 180, 181, 213}) {
        std::string t;
        while (t.size() + words.size() <= len) t += words;
        t.append(len - t.size(), 'x');
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        if (t.empty()) continue;  // zbar reports nothing for an empty payload
        std::string err;
        std::string svg = qrSVG(t, 240, err);
        ASSERT_EQ(err, "");
        EXPECT_EQ(decode(dir, svg), t) << t.size() << " bytes";
    }
}

}  // namespace
}  // namespace nelvar
