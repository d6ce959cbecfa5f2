// Builds the URL corpus and records what Node's built-in URL makes of each
// input. `node gen_corpus.mjs out.json` writes the golden file;
// `node gen_corpus.mjs --check golden.json` fails when the golden file is no
// longer what this Node produces (or no longer what this script generates).
import { readFileSync, writeFileSync } from "node:fs";

// Deterministic generator so that the corpus is the same on every machine.
let seed = 0x2545f491;
function rnd(n) {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed % n;
}
const pick = (a) => a[rnd(a.length)];

const schemes = ["http", "https", "HTTP", "hTtPs", "ws", "wss", "ftp", "file", "folian", "ipc", "mothpage",
  "foo", "a+b-c.d", "blob", "javascript", "Folian"];
const seps = ["://", ":/", ":", ":\\\\", ":///", ":\\/", ":/\\", "://///", ": //"];
const hosts = ["localhost", "LOCALHOST", "localhost.", "example.com", "ExAmPlE.CoM.", "a.b.c.d.e", "127.0.0.1",
  "0x7f.0.0.1", "0x7F.1", "0177.0.0.1", "0x7f000001", "2130706433", "127.1", "1.2.3.4.5", "256.0.0.1", "255.255.255.255",
  "4294967295", "4294967296", "0x100000000", "1.2.3.0x", "09.1", "0x", "1.0x1.2", "08", "0.0.0.0", "1..2", "1.2.3.4.",
  "1.2.3.4..", "foo.1", "foo.0x10", "foo.09", "1.2.3.256", "1.2.65536", "[::1]", "[::]", "[1:2:3:4:5:6:7:8]",
  "[::ffff:192.168.0.1]", "[1::]", "[1:0:0:2::3]", "[0:0:1:0:0:0:0:1]", "[::1:2:3:4:5:6:7]", "[1:2:3:4:5:6:7:8:9]",
  "[fe80::1%25eth0]", "[:::1]", "[1:2]", "[::1.2.3]", "[::1.2.3.4.5]", "[::01.2.3.4]", "[ABCD::EF]", "[::ffff:1.2.3.256]",
  "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:7:1.2.3.4]", "[v1.x]", "[::1", "::1]", "münchen.de", "MÜNCHEN.DE",
  "xn--mnchen-3ya.de", "例え.テスト", "faß.de", "ＥＸＡＭＰＬＥ.com", "a b", "a%20b", "a%41.com", "%41%42.com",
  "a..b", "", "xn--", "xn--a", "xn--abc", "ab--c.com", "-a-.com", "a-.com", "ﬁ.com", "\u200d.com", "a\u200cb.com",
  "a<b", "a^b", "a|b", "a%b", "a%zz", "a%00b", "a%2fb", "%e4%bd%a0%e5%a5%bd.com", "%ff.com", "ا.com", "aا.com",
  "ex\u00ADample.com", "☃.net", "xn--n3h.net", "Ⓔxample.com", "example\u3002com", "１２７.0.0.1", "０ｘ７ｆ.1",
  "a.b.c.d.e.f.0x1", "user@host", "user:pass@host", "@host", "u@h@h", "a:b:c@h", ":@h", "u:@h", "%zz@h", "ü:ö@h",
  "a b:c d@h", "x\\y@h", "sub.localhost", "127.0.0.1.", "0", "0x0", "00", "1e3", "host_name", "~h", "h!$&'()*+,;=",
];
const ports = ["", "", "", ":", ":0", ":80", ":443", ":21", ":8080", ":65535", ":65536", ":1420", ":00080", ":-1",
  ":a", ":99999999999", ":1420a", ": 1", ":0443"];
const paths = ["", "", "/", "/a/b", "/a/../b", "/a/./b", "/%2e%2E/x", "/a/%2e", "/a/..", "/a/.", "/a b", "/a\\b",
  "/ä", "?q", "#f", "/a?b#c", "/./", "/..", "/../..", "/C:/x", "/C|/x", "//x", "/{}`^|", "/%", "/%zz", "/%41",
  "/a?b c'd\"e<f>", "/#x y`z", "/\u0001\u007f", "/index.html", "/a//b", "?", "#", "?#", "/?a=1&b=2", "/x#y#z",
  "/😀", "\\a\\b", "/a/b/../../..", "/.//x", "/..%2f", "/a;b=c", "/%2E", "/a/.%2E/b", "/%2e%2e/x/", "/x?y#",
  "/c:", "/C|", "/c|/../d"];
const ws = ["", "", "", "", " ", "\t", "\n", "\r\n", "  \t", "\u0000", "\u001f"];

const entries = [];
const seen = new Set();
function add(input, base) {
  const key = JSON.stringify([input, base ?? null]);
  if (seen.has(key)) return;
  seen.add(key);
  entries.push({ input, base: base ?? null });
}

// Tabs and newlines inside a URL vanish wherever they stand.
function sprinkle(s) {
  if (s.length < 2 || rnd(6) !== 0) return s;
  const at = 1 + rnd(s.length - 1);
  return s.slice(0, at) + pick(["\t", "\n", "\r"]) + s.slice(at);
}

// Every host with the schemes that matter most.
for (const h of hosts) {
  for (const s of ["http", "file", "foo", "folian"]) add(`${s}://${h}/`);
}
// Every port and path with a plain host.
for (const p of ports) for (const s of ["http", "https", "ws", "ftp", "foo", "file"]) add(`${s}://h${p}/x`);
for (const p of paths) for (const s of ["http", "file", "foo", "folian", "mothpage", "ipc"]) add(`${s}://h${p}`);
// Random combinations, with whitespace around and inside.
while (entries.length < 2100) {
  const url = pick(schemes) + pick(seps) + pick(hosts) + pick(ports) + pick(paths);
  add(pick(ws) + sprinkle(url) + pick(ws));
}

// The application's own schemes and the opaque-path schemes.
const own = ["folian://localhost", "folian://localhost/", "folian://localhost/index.html?x#y", "folian://LOCALHOST/a",
  "folian://127.0.0.1/", "folian:localhost", "folian:///x", "ipc://localhost/cmd", "ipc:x", "mothpage://",
  "mothpage://open/doc/1", "mothpage:doc", "mothpage://a b/", "mailto:someone@example.com", "mailto:a b?subject=x y",
  "tel:+1-555-0100", "tel:+1 555", "data:text/plain,hello", "data:,a b ?c #d", "data:text/html;base64,PGI+",
  "javascript:alert(1)", "about:blank", "blob:https://a.com/uuid", "blob:http://localhost:1420/x", "blob:foo://a/b",
  "blob:null/x", "urn:isbn:123", "sc:\\../", "sc::a@example.net", "sc:/..//p", "non-spec:/.//p", "non-spec:/..//p",
  "foo:////x", "foo://a:b@c:1/d", "foo://[::1]:9/", "foo://[zz]/", "foo://a%zz/", "foo://ü/", "foo://%C3%BC/",
  "foo://a b/", "foo://a<b/", "foo://:1/", "foo://@/", "foo://u@/", "file:", "file:x", "file:/x", "file://x/y",
  "file://localhost/x", "file://LOCALHOST/x", "file:///C:/x", "file:///C|/x", "file:C|/x", "file://C|/x",
  "file://host/C|/x", "file:///c:/../..", "file:\\\\server\\share", "file://1.2.3.4/x", "file://[::1]/x",
  "file://xn--mnchen-3ya.de/", "file://münchen.de/", "file:/C|/..", "file:?q", "file:#f", "file://a%20b/",
  "http:", "http:/", "http://", "http:///", "http://@", "http://u@", "http://:80", "https://", "x", "", " ",
  "1http://a/", "+a://b/", "a!b://c/", "h\ttp://a/", "http://a\n.com/", "  http://a.com/  ", "\u0000http://a/",
  "http://a/\u0000", "HTTP://A.COM:80/", "https://a.com:443/", "ws://a:80/", "wss://a:443/", "ftp://a:21/",
  "http://localhost:1420/index.html", "http://localhost/", "https://localhost:1420", "http://127.0.0.1:1420",
  "http://localhost:1420", "http://[::1]:1420/", "http://localhost.:1420/", "http://LocalHost:1420/",
];
for (const u of own) add(u);

// Relative references against several bases.
const bases = ["http://localhost:1420/a/b?c#d", "https://u:p@ex.com:8443/x/y/z", "file:///C:/x/y", "file://h/p/q",
  "folian://localhost/index.html", "mothpage://open/doc", "mailto:x@y", "data:,x", "foo://h/a/b", "foo:/a/b",
  "sc:opaque"];
const refs = ["", "z", "../z", "../../../../z", "./z", ".", "..", "?q", "#h", "//other/p", "\\\\other\\p", "/abs",
  "\\abs", "C|", "C|/x", "/C:", "//C:/x", "g;x?y#s", "http:z", "https:z", "file:z", "foo:z", "http://x/y", "  #a b ",
  "?a b", ";x", "%2e%2e/z", ".%2E/z", "//", "///x", "/..//x", "a:b", "//[::1]/", "//ü.com/", "..\\z", "#", "?"];
for (const b of bases) for (const r of refs) add(r, b);

function describe(u) {
  return { href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password,
    host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash };
}
function run(e) {
  try {
    return { ...e, result: describe(e.base === null ? new URL(e.input) : new URL(e.input, e.base)) };
  } catch {
    return { ...e, result: null };
  }
}
const golden = entries.map(run);
const text = JSON.stringify(golden, null, 1) + "\n";

const args = process.argv.slice(2);
if (args[0] === "--check") {
  const old = readFileSync(args[1], "utf8");
  if (old !== text) {
    const before = JSON.parse(old);
    let shown = 0;
    for (let i = 0; i < Math.max(before.length, golden.length) && shown < 10; ++i) {
      if (JSON.stringify(before[i]) !== JSON.stringify(golden[i])) {
        console.error("differs:", JSON.stringify(before[i]), "\n   node:", JSON.stringify(golden[i]));
        ++shown;
      }
    }
    console.error(`golden file out of date: regenerate with node ${process.argv[1]} ${args[1]}`);
    process.exit(1);
  }
  console.log(`${golden.length} inputs agree with node ${process.version}`);
} else {
  writeFileSync(args[0] ?? "corpus.json", text);
  console.log(`${golden.length} inputs, ${golden.filter((g) => g.result === null).length} failures`);
}
