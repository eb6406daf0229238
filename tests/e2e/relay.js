// An HTTPS relay on loopback that stands where the provider's host is: the
// agent talks to it, it passes every request on to the server unchanged and
// hands over the code of each registration reply, as the person would read
// it out. Used by the browser tests and by the console and soak benchmarks.
'use strict';

const https = require('https');

const hopByHop = ['connection', 'keep-alive', 'transfer-encoding'];

function endToEndHeaders(headers) {
  const kept = { ...headers };
  for (const hop of hopByHop) delete kept[hop];
  return kept;
}

// Options: serverPort; ca, key and cert (PEM buffers: the CA the server's
// certificate chains to, and the relay's own key and certificate); onCode(code)
// for each accepted registration; observe(req, body, began), called once a
// request has been read (began: when its first byte came, from now()), may
// answer a function (statusCode, reply) called once the server's reply has
// been read. Resolves to the listening https.Server.
function startRelay({ serverPort, ca, key, cert, onCode, observe = () => null, now = Date.now }) {
  const upstreamAgent = new https.Agent({ keepAlive: true });
  const relay = https.createServer({ key, cert }, (req, res) => {
    const sent = [];
    let began = 0;
    req.on('data', (chunk) => { if (!began) began = now(); sent.push(chunk); });
    req.on('end', () => {
      const body = Buffer.concat(sent);
      const onReply = observe(req, body, began || now());
      const upstream = https.request({
        host: '127.0.0.1', port: serverPort, path: req.url, method: req.method, servername: 'localhost', ca,
        headers: endToEndHeaders(req.headers), agent: upstreamAgent,
      }, (answer) => {
        const got = [];
        answer.on('data', (chunk) => got.push(chunk));
        answer.on('end', () => {
          const reply = Buffer.concat(got);
          if (onReply) onReply(answer.statusCode, reply);
          if (onCode && req.url === '/ktrmm/ov/register' && answer.statusCode === 200) {
            onCode(String(JSON.parse(reply).code || ''));
          }
          res.writeHead(answer.statusCode, endToEndHeaders(answer.headers));
          res.end(reply);
        });
      });
      upstream.on('error', () => { res.writeHead(502); res.end(); });
      upstream.end(body);
    });
  });
  relay.on('close', () => upstreamAgent.destroy());
  return new Promise((resolve) => relay.listen(0, '127.0.0.1', () => resolve(relay)));
}

module.exports = { startRelay };
