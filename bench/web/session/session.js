// The session counter page of counter.tavik on Node's http module: the same two Redis commands
// per request (GET of the record, then the compare-and-set EVAL), one command per round trip on
// a connection of its own (no pipelining), as tavik's Redis client works. REDIS_PORT names the
// server; CLUSTER=1 forks WORKERS workers.
const http = require('http');
const net = require('net');
const cluster = require('cluster');
const os = require('os');
const crypto = require('crypto');
const port = Number(process.env.PORT || 3000);
const redisPort = Number(process.env.REDIS_PORT || 6379);
const CAS = "local cur = redis.call('GET', KEYS[1]) local expected = tonumber(ARGV[1]) " +
  "if not cur then if expected ~= 0 then return 0 end else " +
  "local ok, rec = pcall(cjson.decode, cur) " +
  "if not ok or type(rec) ~= 'table' or tonumber(rec['version']) ~= expected then return 0 end " +
  "end redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) return 1";

// One connection, one command at a time.
class Conn {
  constructor() {
    this.sock = net.connect(redisPort, '127.0.0.1');
    this.sock.setNoDelay(true);
    this.buf = Buffer.alloc(0);
    this.pending = null;
    this.sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.parse(); });
  }
  command(args, cb) {
    let out = `*${args.length}\r\n`;
    for (const a of args) out += `$${Buffer.byteLength(a)}\r\n${a}\r\n`;
    this.pending = cb;
    this.sock.write(out);
  }
  parse() {
    const end = this.buf.indexOf('\r\n');
    if (end < 0 || !this.pending) return;
    const type = String.fromCharCode(this.buf[0]);
    const line = this.buf.toString('utf8', 1, end);
    let value, used;
    if (type === '$') {
      const n = Number(line);
      if (n < 0) { value = null; used = end + 2; } else {
        if (this.buf.length < end + 2 + n + 2) return;
        value = this.buf.toString('utf8', end + 2, end + 2 + n); used = end + 2 + n + 2;
      }
    } else if (type === ':') { value = Number(line); used = end + 2; }
    else if (type === '-') { value = new Error(line); used = end + 2; }
    else { value = line; used = end + 2; }
    this.buf = this.buf.subarray(used);
    const cb = this.pending; this.pending = null; cb(value);
  }
}
const idle = [];
function withConn(fn) { fn(idle.pop() || new Conn()); }

function page(req, res) {
  const m = /(?:^|;\s*)TAVIK_SESSION_ID=([0-9a-f]{32})/.exec(req.headers.cookie || '');
  const id = m ? m[1] : crypto.randomBytes(16).toString('hex');
  const key = 'tavik:session:' + id;
  withConn((c) => c.command(['GET', key], (cur) => {
    let rec = null;
    try { rec = cur ? JSON.parse(cur) : null; } catch (e) { rec = null; }
    const now = Math.floor(Date.now() / 1000);
    const n = (rec && rec.data && rec.data.n || 0) + 1;
    const expected = rec ? rec.version : 0;
    const next = {id, version: expected + 1, created_at: rec ? rec.created_at : now,
                  last_activity: now, data: {n}, flash: {}};
    c.command(['EVAL', CAS, '1', key, String(expected), JSON.stringify(next), '7200'], () => {
      idle.push(c);
      res.writeHead(200, {'Content-Type': 'application/json; charset=utf-8',
        'Set-Cookie': `TAVIK_SESSION_ID=${id}; Path=/; Max-Age=7200; HttpOnly; SameSite=Lax`});
      res.end(JSON.stringify({n}));
    });
  }));
}
if (process.env.CLUSTER === '1' && cluster.isPrimary) {
  for (let i = 0; i < Number(process.env.WORKERS || os.cpus().length); i++) cluster.fork();
} else {
  http.createServer(page).listen(port, '127.0.0.1');
}
