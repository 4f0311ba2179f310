/*
 * Turns a byte string into a matrix of dark and light modules, and that matrix into SVG. qrEncode
 * takes the smallest version with enough data codewords, draws the fixed patterns into a Symbol,
 * fills the remaining modules with interleaved codewords, then masks a copy eight ways and keeps
 * the one with the lowest penalty. The fixed patterns must be complete before data goes in,
 * because both placing and masking skip the modules flagged in fn. All the Reed-Solomon arithmetic
 * shares one table of powers and logarithms, built on first use and only read after that.
 */
#include "hostwifi/qr.h"

#include <array>
#include <cstdlib>

namespace nelvar {

namespace {

// GF(256) with x^8 + x^4 + x^3 + x^2 + 1; exp runs twice round so that a sum of two logarithms
// indexes it without a modulo.
struct Field {
    // The largest index is 254 + 254 = 508, so 512 entries cover every product.
    std::array<uint8_t, 512> exp{};
    std::array<int, 256> log{};
    Field() {
        int x = 1;
        for (int i = 0; i < 255; i++) {
            exp[i] = static_cast<uint8_t>(x);
            log[x] = i;
            x <<= 1;
            // Folds a ninth bit back into eight: after 128 the shift gives 256, and 256 ^ 0x11D is
            // 29.
            if (x & 0x100) x ^= 0x11D;
        }
        for (int j = 255; j < 512; j++) exp[j] = exp[j - 255];
    }
    uint8_t mul(uint8_t a, uint8_t b) const {
        // Zero has no logarithm, and log[0] merely holds 0: without this test mul(0, b) would
        // return b.
        if (a == 0 || b == 0) return 0;
        return exp[log[a] + log[b]];
    }
};

const Field& field() {
    static const Field f;
    return f;
}

// Level M error correction of versions 1 to 10: codewords per block, then the two groups as
// (blocks, data codewords per block).
struct Blocks {
    int ec;
    int n1, d1, n2, d2;
    int data() const { return n1 * d1 + n2 * d2; }
};
// Indexed by version, with entry 0 as filler. Version 8 reads as 2 blocks of 38 and 2 of 39, so
// 154 data codewords, plus 22 correction codewords for each of the 4 blocks: 242 in all.
constexpr Blocks kBlocks[11] = {
    {0, 0, 0, 0, 0},    {10, 1, 16, 0, 0},  {16, 1, 28, 0, 0},  {26, 1, 44, 0, 0},
    {18, 2, 32, 0, 0},  {24, 2, 43, 0, 0},  {16, 4, 27, 0, 0},  {18, 4, 31, 0, 0},
    {22, 2, 38, 2, 39}, {22, 3, 36, 2, 37}, {26, 4, 43, 1, 44},
};

// Alignment pattern centres, in both directions.
const std::vector<int>& alignments(int v) {
    static const std::vector<int> table[11] = {
        {},      {},          {6, 18},     {6, 22},     {6, 26},     {6, 30},
        {6, 34}, {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50},
    };
    return table[v];
}

constexpr int kMaxVersion = 10;

struct Symbol {
    int size;
    QRMatrix dark;
    QRMatrix fn;  // function modules: never data, never masked

    // Version 1 is 21 modules wide, version 10 is 57. size has to stay declared before the two
    // matrices, since their initialisers use it.
    explicit Symbol(int v)
        : size(4 * v + 17),
          dark(size, std::vector<bool>(size, false)),
          fn(size, std::vector<bool>(size, false)) {}

    void put(int row, int col, bool on) {
        dark[row][col] = on;
        fn[row][col] = true;
    }
};

void finder(Symbol& s, int cr, int cc) {
    for (int dr = -4; dr <= 4; dr++)
        for (int dc = -4; dc <= 4; dc++) {
            int r = cr + dr, c = cc + dc;
            if (r < 0 || r >= s.size || c < 0 || c >= s.size) continue;
            // Rings by distance from the centre: 0, 1 and 3 are dark, 2 is light, and 4 is the
            // light separator. Part of the separator falls outside the symbol, hence the bounds
            // test above.
            int d = std::max(std::abs(dr), std::abs(dc));
            s.put(r, c, d != 2 && d != 4);
        }
}

void alignment(Symbol& s, int cr, int cc) {
    for (int dr = -2; dr <= 2; dr++)
        for (int dc = -2; dc <= 2; dc++)
            s.put(cr + dr, cc + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
}

void formatBits(Symbol& s, int mask) {
    int data = mask;  // level M is 00
    int rem = data;
    // Long division over bits: when bit 9 is set, the shifted value reaches bit 10 and the XOR
    // clears it, so rem stays below 1024. For mask 1, nine shifts give 512 and the tenth gives
    // 0x400 ^ 0x537 = 0x137.
    for (int i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    // The XOR keeps mask 0, whose data and remainder are both 0, from giving an all-light strip.
    // Mask 1 ends as 0x537 ^ 0x5412 = 0x5125.
    int bits = ((data << 10) | rem) ^ 0x5412;
    auto bit = [bits](int k) { return ((bits >> k) & 1) != 0; };
    // First copy, bent round the top left finder; the jumps at bits 6 to 9 step over row 6 and
    // column 6, which hold the timing patterns.
    for (int k = 0; k <= 5; k++) s.put(k, 8, bit(k));
    s.put(7, 8, bit(6));
    s.put(8, 8, bit(7));
    s.put(8, 7, bit(8));
    for (int k = 9; k < 15; k++) s.put(8, 14 - k, bit(k));
    // Second copy, split between the right end of row 8 and the bottom of column 8, so the format
    // survives damage to one corner.
    for (int k = 0; k < 8; k++) s.put(8, s.size - 1 - k, bit(k));
    for (int k = 8; k < 15; k++) s.put(s.size - 15 + k, 8, bit(k));
    s.put(s.size - 8, 8, true);
}

void versionBits(Symbol& s, int v) {
    if (v < 7) return;
    int rem = v;
    // The same division with a 12-bit remainder: version 7 leaves 0xC94, so bits becomes 0x7C94.
    for (int i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    long bits = (static_cast<long>(v) << 12) | rem;
    for (int k = 0; k < 18; k++) {
        bool on = ((bits >> k) & 1) != 0;
        // A block of 3 by 6 modules beside the top right finder, and its transpose by the bottom
        // left one.
        int a = s.size - 11 + k % 3, b = k / 3;
        s.put(b, a, on);
        s.put(a, b, on);
    }
}

void functionPatterns(Symbol& s, int v) {
    // The timing lines run edge to edge, so they come first and the finders overwrite their ends.
    for (int i = 0; i < s.size; i++) {
        s.put(6, i, i % 2 == 0);
        s.put(i, 6, i % 2 == 0);
    }
    finder(s, 3, 3);
    finder(s, 3, s.size - 4);
    finder(s, s.size - 4, 3);
    const std::vector<int>& at = alignments(v);
    size_t n = at.size();
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) {
            // Those three corners belong to the finders. Version 2 has two centres and so draws
            // one pattern, at (18, 18); version 7 draws six.
            if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
            alignment(s, at[i], at[j]);
        }
    formatBits(s, 0);  // reserves the areas; the real bits go in with the mask
    versionBits(s, v);
}

void placeData(Symbol& s, const std::vector<uint8_t>& words) {
    size_t i = 0, total = words.size() * 8;
    for (int right = s.size - 1; right >= 1; right -= 2) {
        // Column 6 is all timing pattern, so from here the pairs are 5 and 4, 3 and 2, 1 and 0.
        if (right == 6) right = 5;
        // The direction flips with each pair. The size is always one more than a multiple of 4, so
        // the rightmost pair runs upward: 20 + 1 = 21 has bit 1 clear, 18 + 1 = 19 has it set.
        bool upward = ((right + 1) & 2) == 0;
        for (int vert = 0; vert < s.size; vert++)
            for (int j = 0; j < 2; j++) {
                int col = right - j;
                int row = upward ? s.size - 1 - vert : vert;
                // Some versions have a few more free modules than bits; those stay light here and
                // are still masked like data.
                if (s.fn[row][col] || i >= total) continue;
                s.dark[row][col] = ((words[i >> 3] >> (7 - (i & 7))) & 1) != 0;
                i++;
            }
    }
}

bool maskHolds(int mask, int i, int j) {
    switch (mask) {
        case 0:
            return (i + j) % 2 == 0;
        case 1:
            return i % 2 == 0;
        case 2:
            return j % 3 == 0;
        case 3:
            return (i + j) % 3 == 0;
        case 4:
            return (i / 2 + j / 3) % 2 == 0;
        case 5:
            // Both remainders must be 0, so this holds just where i * j is a multiple of 6.
            return (i * j) % 2 + (i * j) % 3 == 0;
        case 6:
            return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
        default:
            return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
    }
}

Symbol masked(const Symbol& base, int mask) {
    // Works on a copy, so that each mask starts from the same unmasked data. formatBits then
    // replaces the placeholder bits with those naming this mask.
    Symbol s = base;
    for (int i = 0; i < s.size; i++)
        for (int j = 0; j < s.size; j++)
            if (!s.fn[i][j] && maskHolds(mask, i, j)) s.dark[i][j] = !s.dark[i][j];
    formatBits(s, mask);
    return s;
}

// The data codewords with their error correction, interleaved as the symbol carries them.
std::vector<uint8_t> codewords(std::string_view text, int v) {
    const Blocks& b = kBlocks[v];
    size_t capBits = static_cast<size_t>(b.data()) * 8;
    // The width of the length field; qrEncode uses the same split at version 10 when it tests the
    // fit, and the two must agree.
    int lenBits = v < 10 ? 8 : 16;
    std::vector<bool> bits;
    auto push = [&bits](uint32_t value, int n) {
        for (int k = n - 1; k >= 0; k--) bits.push_back(((value >> k) & 1) != 0);
    };
    push(0b0100, 4);
    push(static_cast<uint32_t>(text.size()), lenBits);
    for (unsigned char c : text) push(c, 8);
    // The end mark is up to four zero bits. The 4-bit mode leaves the stream half a byte over, so
    // it also completes the last byte: "hi" takes 4 + 8 + 16 + 4 = 32 bits.
    for (int k = 0; k < 4 && bits.size() < capBits; k++) bits.push_back(false);
    while (bits.size() % 8 != 0) bits.push_back(false);
    std::vector<uint8_t> data(bits.size() / 8);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i]) data[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    for (bool ec = true; data.size() < static_cast<size_t>(b.data()); ec = !ec)
        data.push_back(ec ? 0xEC : 0x11);

    std::vector<std::vector<uint8_t>> blocks, ecc;
    size_t at = 0;
    for (int g = 0; g < 2; g++) {
        int n = g == 0 ? b.n1 : b.n2, d = g == 0 ? b.d1 : b.d2;
        for (int k = 0; k < n; k++) {
            blocks.emplace_back(data.begin() + static_cast<long>(at),
                                data.begin() + static_cast<long>(at + d));
            at += static_cast<size_t>(d);
            ecc.push_back(rsEncode(blocks.back(), b.ec));
        }
    }
    std::vector<uint8_t> out;
    size_t longest = static_cast<size_t>(std::max(b.d1, b.d2));
    // One byte from each block in turn. Shorter blocks drop out of the last round: in version 8 it
    // takes byte 38 from the second group alone.
    for (size_t i = 0; i < longest; i++)
        for (const auto& blk : blocks)
            if (i < blk.size()) out.push_back(blk[i]);
    for (int i = 0; i < b.ec; i++)
        for (const auto& e : ecc) out.push_back(e[static_cast<size_t>(i)]);
    return out;
}

}  // namespace

std::vector<uint8_t> rsEncode(const std::vector<uint8_t>& data, int n) {
    const Field& f = field();
    // The generator's coefficients, highest degree first, the leading 1 left out.
    std::vector<uint8_t> gen(static_cast<size_t>(n), 0);
    if (n > 0) gen[static_cast<size_t>(n) - 1] = 1;
    uint8_t root = 1;
    for (int i = 0; i < n; i++) {
        // Multiplies the generator by (x + root). Going left to right, gen[j + 1] still holds its
        // old value when it is added. For n = 2 the rounds give {1, 1} and then {3, 2}, which is
        // x² + 3x + 2.
        for (size_t j = 0; j < gen.size(); j++) {
            gen[j] = f.mul(gen[j], root);
            if (j + 1 < gen.size()) gen[j] ^= gen[j + 1];
        }
        root = f.mul(root, 2);
    }
    std::vector<uint8_t> rem(static_cast<size_t>(n), 0);
    for (uint8_t b : data) {
        // With n = 0 there is no rem[0] to read, and the result is empty.
        if (n == 0) break;
        // One step of polynomial division: the factor cancels the leading term, the remainder
        // shifts up, and the generator times the factor is added. With n = 2, the single byte 1
        // gives {3, 2}.
        uint8_t factor = b ^ rem[0];
        rem.erase(rem.begin());
        rem.push_back(0);
        for (size_t j = 0; j < rem.size(); j++) rem[j] ^= f.mul(gen[j], factor);
    }
    return rem;
}

int qrPenalty(const QRMatrix& m) {
    int n = static_cast<int>(m.size());
    int score = 0;
    auto at = [&m](int line, int k, bool rows) { return rows ? m[line][k] : m[k][line]; };
    static const bool finderA[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
    static const bool finderB[11] = {0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1};
    for (int pass = 0; pass < 2; pass++) {
        bool rows = pass == 0;
        for (int line = 0; line < n; line++) {
            int run = 1;
            // Goes one past the end so that a run touching the edge is closed and scored too.
            for (int k = 1; k <= n; k++) {
                if (k < n && at(line, k, rows) == at(line, k - 1, rows)) {
                    run++;
                    continue;
                }
                // A run of 5 costs 3, and each further module 1 more.
                if (run >= 5) score += run - 2;
                run = 1;
            }
            for (int k = 0; k + 11 <= n; k++) {
                bool a = true, b = true;
                for (int x = 0; x < 11; x++) {
                    bool d = at(line, k + x, rows);
                    a = a && d == finderA[x];
                    b = b && d == finderB[x];
                }
                if (a) score += 40;
                if (b) score += 40;
            }
        }
    }
    int dark = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            if (m[i][j]) dark++;
            // Squares may overlap, so a 3 by 3 area of one colour counts four times and costs 12.
            if (i + 1 < n && j + 1 < n && m[i][j] == m[i][j + 1] && m[i][j] == m[i + 1][j] &&
                m[i][j] == m[i + 1][j + 1])
                score += 3;
        }
    if (n > 0) {
        // Whole percent, then whole steps of five: 43% dark is 7 away and costs 10, 54% costs
        // nothing.
        int share = dark * 100 / (n * n);
        score += 10 * (std::abs(share - 50) / 5);
    }
    return score;
}

bool qrEncode(std::string_view text, QRMatrix& out, std::string& err) {
    int v = 0;
    for (int c = 1; c <= kMaxVersion; c++) {
        size_t lenBits = c < 10 ? 8 : 16;
        // Rounds 4 mode bits, the length field and the text up to whole bytes. 14 bytes give 131 /
        // 8 = 16 and fit version 1; 15 give 17 and need version 2.
        if (static_cast<size_t>(kBlocks[c].data()) >= (8 * text.size() + lenBits + 11) / 8) {
            v = c;
            break;
        }
    }
    if (v == 0) {
        err = "text too long for a QR code";
        return false;
    }
    Symbol base(v);
    functionPatterns(base, v);
    placeData(base, codewords(text, v));
    int best = 0, bestScore = 0;
    for (int mask = 0; mask < 8; mask++) {
        int score = qrPenalty(masked(base, mask).dark);
        // Strictly less, so on a tie the lower mask number stays.
        if (mask == 0 || score < bestScore) {
            best = mask;
            bestScore = score;
        }
    }
    out = masked(base, best).dark;
    return true;
}

std::string qrSVG(std::string_view text, int size, std::string& err) {
    QRMatrix m;
    if (!qrEncode(text, m, err)) return "";
    // Four light modules on each side. The viewBox counts modules while width and height count
    // pixels, so the viewer does the scaling.
    int n = static_cast<int>(m.size()) + 8;
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      std::to_string(n) + " " + std::to_string(n) + "\" width=\"" +
                      std::to_string(size) + "\" height=\"" + std::to_string(size) +
                      "\" shape-rendering=\"crispEdges\"><rect width=\"" + std::to_string(n) +
                      "\" height=\"" + std::to_string(n) +
                      "\" fill=\"#fff\"/><path fill=\"#1e252d\" d=\"";
    // Each dark module becomes a unit square, with the column as x: row 0, column 0 gives "M4
    // 4h1v1h-1z".
    for (size_t r = 0; r < m.size(); r++)
        for (size_t c = 0; c < m[r].size(); c++)
            if (m[r][c])
                out += "M" + std::to_string(c + 4) + " " + std::to_string(r + 4) + "h1v1h-1z";
    out += "\"/></svg>";
    return out;
}

std::string wifiQR(std::string_view ssid, std::string_view pass) {
    auto escape = [](std::string_view s) {
        std::string o;
        for (char c : s) {
            // These characters delimit fields in the text, so a name such as a;b has to go in as
            // a\;b or it would end early.
            if (c == '\\' || c == ';' || c == ',' || c == ':' || c == '"') o += '\\';
            o += c;
        }
        return o;
    };
    if (pass.empty()) return "WIFI:T:nopass;S:" + escape(ssid) + ";;";
    return "WIFI:T:WPA;S:" + escape(ssid) + ";P:" + escape(pass) + ";;";
}

}  // namespace nelvar
