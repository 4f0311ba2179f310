// MD5 (RFC 1321) for the login page's CHAP answer. Each character counts as one
// byte (the low 8 bits of its code), which is how the page passes the router's
// challenge bytes in.
function hexMD5(text) {
    var S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
    var K = [
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
        0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
        0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
        0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
        0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
        0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
        0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
        0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391
    ];
    var i;
    var n = text.length;
    var words = [];
    var total = ((n + 8) >>> 6) * 16 + 16;
    for (i = 0; i < total; i++) words[i] = 0;
    for (i = 0; i < n; i++) {
        words[i >> 2] |= (text.charCodeAt(i) & 0xff) << ((i % 4) * 8);
    }
    words[n >> 2] |= 0x80 << ((n % 4) * 8);
    // The length in bits, low word first; texts here never reach 2^29 characters.
    words[total - 2] = (n * 8) | 0;
    words[total - 1] = Math.floor(n / 536870912) | 0;

    function rotl(x, c) {
        return (x << c) | (x >>> (32 - c));
    }

    var a0 = 0x67452301, b0 = 0xefcdab89 | 0, c0 = 0x98badcfe | 0, d0 = 0x10325476;
    for (var off = 0; off < total; off += 16) {
        var a = a0, b = b0, c = c0, d = d0;
        for (i = 0; i < 64; i++) {
            var f, g, round = i >> 4;
            if (round === 0) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (round === 1) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (round === 2) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            var t = d;
            d = c;
            c = b;
            b = (b + rotl((a + f + K[i] + words[off + g]) | 0, S[round * 4 + (i % 4)])) | 0;
            a = t;
        }
        a0 = (a0 + a) | 0;
        b0 = (b0 + b) | 0;
        c0 = (c0 + c) | 0;
        d0 = (d0 + d) | 0;
    }

    var hex = "0123456789abcdef";
    var out = "";
    var state = [a0, b0, c0, d0];
    for (i = 0; i < 16; i++) {
        var byte = (state[i >> 2] >>> ((i % 4) * 8)) & 0xff;
        out += hex.charAt(byte >> 4) + hex.charAt(byte & 15);
    }
    return out;
}
