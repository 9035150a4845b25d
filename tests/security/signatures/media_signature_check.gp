\\ An independent check of the unit's media signatures: GF(2^255) from the
\\ two moduli, the curve y^2 + x*y = x^3 + 161 and the validity rule.
F = ffgen(ffinit(2, 255), 'w); tau = polrootsmod(t^15 + t + 1, F)[1]; xi = polrootsmod(x^17 + x^3 + 1, F)[1];
B = vector(255, k, tau^((k - 1) % 15) * xi^((k - 1) \ 15));  \\ bit k - 1 of a packed value
elt(v) = my(e = 0 * tau, c = binary(v)); for(i = 1, #c, if(c[i], e += B[#c - i + 1])); e;
M = Mod(matconcat(vector(255, k, Colrev(Vec(B[k].pol), 255))), 2)^(-1);
pack(e) = my(c = lift(M * Mod(Colrev(Vec(e.pol), 255), 2))); sum(k = 1, 255, c[k] << (k - 1));
words(c) = sum(i = 1, #c, c[i] << (15 * (i - 1)));
E = ellinit([1, 0, 0, 0, elt(161)], F);
G = [elt(words([0x38CC, 0x052F, 0x2510, 0x45AA, 0x1B89, 0x4468, 0x4882, 0x0D67, 0x4FEB, 0x55CE, 0x0025, 0x4CB7, 0x0CC2, 0x59DC, 0x289E, 0x65E3, 0x56FD])), elt(words([0x31A7, 0x65F2, 0x18C4, 0x3412, 0x7388, 0x54C1, 0x539B, 0x4A02, 0x4D07, 0x12D6, 0x7911, 0x3B5E, 0x4F0E, 0x216F, 0x2BF2, 0x1974, 0x20DA]))];
n = 0x1026DD85081B82314691CED9BBEC30547840E4BF72D8B5E0D258442BBCD31;
report(name, ok) = print(name, if(ok, " ok", " FAIL"));
report("curve", ellisoncurve(E, G) && isprime(n) && #binary(n) == 241 && ellmul(E, G, n) == [0]);
\\ The key text's rule: digits and letters of either case (letters past f carry), blanks skipped.
readkey(s) = my(a = 0, v, c = Vecsmall(s)); for(i = 1, #c, my(b = c[i]); if(b <= 32, next); v = if(b >= 48 && b <= 57, b - 48, b >= 97 && b <= 122, b - 87, b >= 65 && b <= 90, b - 55, -1); if(v < 0, break); a = 16 * a + v); a;
point(qx, qy) = if(qx == 0 && qy == 0, [0], [elt(qx), elt(qy)]);
keymatches(key, qx, qy) = ellmul(E, G, readkey(key)) == point(qx, qy);
valid(qx, qy, h, r, s) = my(P = elladd(E, ellmul(E, G, s), ellmul(E, point(qx, qy), r))); P != [0] && r < n && s < n && (r - pack(P[1]) % n) % n == h;
\\ Field rows [a, b, a*b, a^2, 1/a] and point rows [k, x, y], packed as the unit packs them.
fieldrow(v) = my(a = elt(v[1]), b = elt(v[2])); a * b == elt(v[3]) && a^2 == elt(v[4]) && a * elt(v[5]) == 1 && pack(a) == v[1];
pointrow(v) = my(P = ellmul(E, G, v[1])); P == point(v[2], v[3]) && (P == [0] || (pack(P[1]) == v[2] && pack(P[2]) == v[3]));
hexnum(s) = if(#s == 0, 0, eval(Str("0x", s)));
sigtext(txt) = my(p = strsplit(txt, ":")); [hexnum(p[1]), hexnum(p[2])];
