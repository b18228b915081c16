// The status page: one HTML document, its script and its style, built into the program. The page loads nothing
// from any other host (its content security policy forbids it) and works offline. Its first figures come inside the
// document; the script draws them, with the charts as inline SVG, and asks "/status.json" for new ones every 15
// seconds. Every text from the node goes into the page as text (textContent), never as markup.
#include "quorix_http.h"

namespace quorix {
namespace http_content {

// The ids are what the script fills in. It skips a missing one when setting plain text, but uses
// "health", "problems", "rigs", "blocks", the four charts and "initial" unchecked, so renaming one
// of these stops the drawing midway. {{STATUS}} must be replaced by the status JSON before the
// page is sent: otherwise the script's JSON.parse throws, and neither the first drawing nor the
// 15-second timer happens. A browser decodes no entities inside a script element, so "<" has to
// arrive as a JSON escape. quorix.js stays last because it runs at once and needs the elements
// above it. Each viewBox must match the script's W and H.
const char* const PAGE_HTML = R"QXHTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorix node</title>
<link rel="stylesheet" href="/quorix.css">
<link rel="icon" href="data:,">
</head>
<body>
<header>
  <h1>Quorix node</h1>
  <div id="health" class="health"><span id="health-score">-</span> <span class="label">health</span></div>
  <div class="updated">updated <span id="updated">-</span></div>
</header>
<ul id="problems" class="problems"></ul>
<main>
<section class="cards">
  <div class="card">
    <h2>Side chain</h2>
    <dl>
      <dt>Height</dt><dd id="sidechain-height">-</dd>
      <dt>Difficulty</dt><dd id="sidechain-difficulty">-</dd>
      <dt>Last share (anyone)</dt><dd id="last-share">-</dd>
      <dt>Pool hashrate</dt><dd id="pool-hashrate">-</dd>
      <dt>PPLNS window</dt><dd id="window">-</dd>
      <dt>Chain</dt><dd id="chain" class="mono">-</dd>
    </dl>
  </div>
  <div class="card">
    <h2>This node</h2>
    <dl>
      <dt>Hashrate (15m)</dt><dd id="hashrate-15m">-</dd>
      <dt>Hashrate (1h / 24h)</dt><dd id="hashrate-long">-</dd>
      <dt>Pool-side hashrate</dt><dd id="pool-side-hashrate">-</dd>
      <dt>Shares in window</dt><dd id="window-shares">-</dd>
      <dt>Expected payout</dt><dd id="expected-payout">-</dd>
      <dt>Shares found</dt><dd id="shares-found">-</dd>
    </dl>
  </div>
  <div class="card">
    <h2>Network</h2>
    <dl>
      <dt>Peers</dt><dd id="peers">-</dd>
      <dt>Proven peers</dt><dd id="peers-proven">-</dd>
      <dt>Monero height</dt><dd id="mainchain-height">-</dd>
      <dt>Monero hashrate</dt><dd id="network-hashrate">-</dd>
      <dt>Wallet</dt><dd id="wallet" class="mono">-</dd>
    </dl>
  </div>
</section>
<section class="charts">
  <figure><figcaption>This node's hashrate (24 h)</figcaption><svg id="chart-hashrate" viewBox="0 0 600 160" role="img"></svg></figure>
  <figure><figcaption>Pool hashrate (24 h)</figcaption><svg id="chart-pool" viewBox="0 0 600 160" role="img"></svg></figure>
  <figure><figcaption>Shares found, per hour (24 h)</figcaption><svg id="chart-shares" viewBox="0 0 600 160" role="img"></svg></figure>
  <figure><figcaption>Peers in / out (24 h)</figcaption><svg id="chart-peers" viewBox="0 0 600 160" role="img"></svg></figure>
</section>
<section>
  <h2>Rigs</h2>
  <table><thead><tr><th>Name</th><th>Hashrate</th><th>Last share</th><th>Shares</th><th>Connected</th></tr></thead>
  <tbody id="rigs"></tbody></table>
</section>
<section>
  <h2>Blocks found by the pool</h2>
  <table><thead><tr><th>Height</th><th>Found</th><th>Block</th><th>Your payout</th></tr></thead>
  <tbody id="blocks"></tbody></table>
</section>
</main>
<footer>Read-only view of this node. Metrics for Prometheus: <a href="/metrics">/metrics</a>. Data API: <a href="/api/pool/stats">/api/pool/stats</a>.</footer>
<script id="initial" type="application/json">{{STATUS}}</script>
<script src="/quorix.js"></script>
</body>
</html>
)QXHTML";

// render() redraws everything from one status document, preferring the node's ready-made texts
// (d.text) to its own formatting. The history arrays run parallel to history.time, and samples
// older than 24 hours are skipped. With bars, samples are summed by whole hours back from now (0
// is the last hour), so the axis made from single samples is too low and its three labels, the
// first axis texts added, are rewritten. An hourly maximum of 6 gives 6.6, rounded up to 7, then
// 8: labels 0, 4, 8. A failed fetch, parse or drawing lands in the same catch, and the next
// interval tries again.
const char* const PAGE_JS = R"QXJS('use strict';
(function () {
  var SVG = 'http://www.w3.org/2000/svg';
  var W = 600, H = 160, L = 64, R = 8, T = 10, B = 22;

  function $(id) { return document.getElementById(id); }
  function set(id, text) { var e = $(id); if (e) e.textContent = text; }

  function hashrate(h) {
    if (h < 1000) return Math.floor(h) + ' H/s';
    var units = ['kH/s', 'MH/s', 'GH/s', 'TH/s', 'PH/s', 'EH/s'], m = 1e3, i = 0;
    while (i < 5 && h >= m * 1e3) { m *= 1e3; i++; }
    return (h / m).toFixed(3) + ' ' + units[i];
  }
  function duration(s) {
    s = Math.max(0, Math.floor(s));
    var d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
    return (d ? d + 'd ' : '') + h + 'h ' + m + 'm ' + (s % 60) + 's';
  }
  function ago(t, now) {
    if (!t) return 'never';
    return duration(now - t) + ' ago';
  }
  function clock(t) {
    if (!t) return '-';
    return new Date(t * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  }

  function el(name, attrs, text) {
    var e = document.createElementNS(SVG, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // A line chart of one or more series over the last 24 hours (x: time, y: from 0 to the largest value).
  // Counts get whole numbers on their axis: the top is even, so its half is whole too.
  function whole_top(max) { var t = Math.max(2, Math.ceil(max * 1.1)); return t + (t % 2); }

  function chart(id, times, series, now, fmt, bars, counts) {
    var svg = $(id);
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var t0 = now - 86400, max = 0, points = 0;
    series.forEach(function (s) { s.values.forEach(function (v, i) { if (times[i] >= t0 && v > max) max = v; }); });
    var top = counts ? whole_top(max) : (max > 0 ? max * 1.1 : 1);
    function x(t) { return L + (W - L - R) * (t - t0) / 86400; }
    function y(v) { return T + (H - T - B) * (1 - v / top); }
    svg.appendChild(el('rect', { x: L, y: T, width: W - L - R, height: H - T - B, 'class': 'plot' }));
    [0, 0.5, 1].forEach(function (f) {
      var v = top * f, yy = y(v);
      svg.appendChild(el('line', { x1: L, x2: W - R, y1: yy, y2: yy, 'class': 'grid' }));
      svg.appendChild(el('text', { x: L - 4, y: yy + 4, 'class': 'axis', 'text-anchor': 'end' }, fmt(v)));
    });
    [24, 18, 12, 6, 0].forEach(function (h) {
      svg.appendChild(el('text', { x: x(now - h * 3600), y: H - 6, 'class': 'axis', 'text-anchor': 'middle' }, h ? '-' + h + 'h' : 'now'));
    });
    series.forEach(function (s, k) {
      if (bars) {
        var per = {};
        s.values.forEach(function (v, i) { if (times[i] >= t0) { var b = Math.floor((now - times[i]) / 3600); per[b] = (per[b] || 0) + v; } });
        var bmax = 0; for (var b in per) bmax = Math.max(bmax, per[b]);
        var btop = whole_top(bmax);
        for (var b2 = 0; b2 < 24; b2++) {
          var v2 = per[b2] || 0;
          if (!v2) continue;
          var x1 = x(now - (b2 + 1) * 3600), x2 = x(now - b2 * 3600);
          var hh = (H - T - B) * v2 / btop;
          svg.appendChild(el('rect', { x: x1 + 1, y: H - B - hh, width: Math.max(1, x2 - x1 - 2), height: hh, 'class': 'bar s' + k }));
          points++;
        }
        svg.querySelectorAll('text.axis').forEach(function (t, i) { if (i < 3) t.textContent = fmt(btop * [0, 0.5, 1][i]); });
        return;
      }
      var pts = [];
      s.values.forEach(function (v, i) { if (times[i] >= t0) pts.push(x(times[i]).toFixed(1) + ',' + y(v).toFixed(1)); });
      points += pts.length;
      if (pts.length === 1) svg.appendChild(el('circle', { cx: pts[0].split(',')[0], cy: pts[0].split(',')[1], r: 3, 'class': 'dot s' + k }));
      svg.appendChild(el('polyline', { points: pts.join(' '), 'class': 'line s' + k }));
      if (s.name) svg.appendChild(el('text', { x: L + 6 + k * 70, y: T + 14, 'class': 'legend s' + k }, s.name));
    });
    svg.setAttribute('data-points', points);
    var last = series[0].values.length ? series[0].values[series[0].values.length - 1] : 0;
    svg.setAttribute('data-last', last);
  }

  function row(tbody, cells) {
    var tr = document.createElement('tr');
    cells.forEach(function (c) { var td = document.createElement('td'); td.textContent = c; tr.appendChild(td); });
    tbody.appendChild(tr);
  }

  function render(d) {
    var now = d.time, tx = d.text || {};
    var score = d.health.score;
    set('health-score', score + '/10');
    $('health').className = 'health ' + (score > 7 ? 'good' : (score >= 5 ? 'fair' : 'bad'));
    var problems = $('problems');
    while (problems.firstChild) problems.removeChild(problems.firstChild);
    d.health.problems.forEach(function (p) { var li = document.createElement('li'); li.textContent = p; problems.appendChild(li); });
    set('updated', clock(now));

    set('sidechain-height', d.sidechain.has_tip ? String(d.sidechain.height) : 'no tip yet');
    set('sidechain-difficulty', d.sidechain.difficulty);
    set('last-share', d.sidechain.last_share_time ? ago(d.sidechain.last_share_time, now) + ' (' + clock(d.sidechain.last_share_time) + ')' : 'none yet');
    set('pool-hashrate', tx.pool_hashrate || hashrate(d.sidechain.hashrate));
    set('window', d.sidechain.window_blocks + ' blocks (+' + d.sidechain.window_uncles + ' uncles, ' + d.sidechain.window_orphans + ' orphans), ' + (tx.window_duration || ''));
    set('chain', d.node.chain);

    if (d.you.stratum) {
      set('hashrate-15m', tx.hashrate_15m || hashrate(d.you.hashrate_15m));
      set('hashrate-long', (tx.hashrate_1h || hashrate(d.you.hashrate_1h)) + ' / ' + (tx.hashrate_24h || hashrate(d.you.hashrate_24h)));
    } else {
      set('hashrate-15m', 'Stratum server not loaded');
      set('hashrate-long', '-');
    }
    set('pool-side-hashrate', tx.pool_side_hashrate || hashrate(d.you.pool_side_hashrate));
    set('window-shares', d.you.window_shares + ' blocks (+' + d.you.window_uncles + ' uncles, ' + d.you.window_orphans + ' orphans)');
    set('expected-payout', (tx.expected_payout || String(d.you.expected_payout)) + ' (' + d.you.reward_share + '%)');
    set('shares-found', d.you.shares_found + (d.you.shares_failed ? ' (' + d.you.shares_failed + ' failed)' : '') +
      ', last ' + ago(d.you.last_share_found_time, now));

    set('peers', d.peers.p2p ? d.peers.count + ' (' + d.peers.in + ' in, ' + d.peers.out + ' out)' : 'P2P server not loaded');
    set('peers-proven', String(d.peers.proven));
    set('mainchain-height', String(d.node.mainchain_height));
    set('network-hashrate', tx.network_hashrate || hashrate(d.node.network_hashrate));
    set('wallet', d.node.wallet);

    var rigs = $('rigs');
    while (rigs.firstChild) rigs.removeChild(rigs.firstChild);
    d.rigs.forEach(function (r) {
      row(rigs, [r.name, r.hashrate_text || '-', ago(r.last_share, now), r.shares_found + '/' + r.shares, duration(r.uptime)]);
    });
    if (!d.rigs.length) row(rigs, [d.rigs_known ? 'no rigs connected' : 'no Stratum server yet', '', '', '', '']);

    var blocks = $('blocks');
    while (blocks.firstChild) blocks.removeChild(blocks.firstChild);
    d.blocks.forEach(function (b) {
      row(blocks, [String(b.height), clock(b.time), b.hash.slice(0, 8) + '...' + b.hash.slice(-8), b.payout_text || (b.payout === null ? 'not known' : String(b.payout))]);
    });
    if (!d.blocks.length) row(blocks, ['none yet', '', '', '']);

    var h = d.history;
    chart('chart-hashrate', h.time, [{ values: h.hashrate }], now, hashrate);
    chart('chart-pool', h.time, [{ values: h.pool_hashrate }], now, hashrate);
    chart('chart-shares', h.time, [{ values: h.shares }], now, String, true, true);
    chart('chart-peers', h.time, [{ values: h.peers_in, name: 'in' }, { values: h.peers_out, name: 'out' }], now, String, false, true);
    document.body.setAttribute('data-rendered', String(now));
  }

  function refresh() {
    fetch('/status.json', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(render).catch(function () {
      set('updated', 'node not answering');
    });
  }

  render(JSON.parse($('initial').textContent));
  setInterval(refresh, 15000);
})();
)QXJS";

// The script picks the classes: good, fair or bad for health (grey until the first drawing), s0
// and s1 for a chart's series by position. A third line would have no stroke and stay invisible
// until it gets a colour here. The later "fill: none" for lines has the same specificity as the
// colour rules, so it must follow them, or each polyline is filled as an area. ":empty" hides the
// problems list only while it holds no child, not even a space. Grids wrap by width: three cards
// need 3 * 300 + 2 * 16 = 932 pixels, two charts 2 * 480 + 16 = 976.
const char* const PAGE_CSS = R"QXCSS(body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
header { display: flex; align-items: center; gap: 24px; padding: 14px 24px; background: #1d2330; color: #fff; }
header h1 { font-size: 20px; margin: 0; flex: 1; }
.health { font-size: 20px; font-weight: bold; padding: 4px 12px; border-radius: 6px; background: #555; }
.health .label { font-size: 13px; font-weight: normal; }
.health.good { background: #1f8a4c; } .health.fair { background: #b7860b; } .health.bad { background: #b3261e; }
.updated { font-size: 12px; color: #c9ced8; }
.problems { margin: 0; padding: 8px 24px 8px 44px; background: #fff4d6; color: #6b4e00; }
.problems:empty { display: none; }
main { padding: 16px 24px; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(300px, 1fr)); gap: 16px; }
.card, figure, table { background: #fff; border-radius: 8px; box-shadow: 0 1px 3px rgba(0,0,0,0.12); }
.card { padding: 12px 16px; }
h2 { font-size: 15px; margin: 4px 0 8px; }
dl { display: grid; grid-template-columns: 150px 1fr; gap: 4px 8px; margin: 0; font-size: 13px; }
dt { color: #5b6475; } dd { margin: 0; font-weight: 600; overflow-wrap: anywhere; }
.mono { font-family: "DejaVu Sans Mono", monospace; font-weight: normal; font-size: 11px; }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(480px, 1fr)); gap: 16px; margin: 16px 0; }
figure { margin: 0; padding: 8px 12px; }
figcaption { font-size: 13px; font-weight: 600; margin-bottom: 4px; }
svg { width: 100%; height: auto; display: block; }
svg .plot { fill: #fafbfc; stroke: #d8dce3; }
svg .grid { stroke: #e6e9ee; }
svg .axis { font-size: 10px; fill: #5b6475; }
svg .line { fill: none; stroke-width: 2; }
svg .line.s0, svg .dot.s0, svg .bar.s0, svg .legend.s0 { stroke: #2f6fdb; fill: #2f6fdb; }
svg .line.s1, svg .dot.s1, svg .legend.s1 { stroke: #e07b00; fill: #e07b00; }
svg .line.s0, svg .line.s1 { fill: none; }
svg .legend { font-size: 11px; stroke: none; }
table { width: 100%; border-collapse: collapse; font-size: 13px; margin-bottom: 16px; }
th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid #eceef2; }
th { color: #5b6475; font-weight: 600; }
footer { padding: 8px 24px 20px; font-size: 12px; color: #5b6475; }
)QXCSS";

} // namespace http_content
} // namespace quorix
