// Which view the console shows while WebRTC is up, over timelines of the
// video's presented frames and the canvas's full frames.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

// The console's modules are browser modules in a folder without a package.json
// that says so; imported from their text, node takes them as modules.
const source = readFileSync(new URL('../../server/console/freshness.js', import.meta.url), 'utf8');
const { VideoFreshness } = await import('data:text/javascript,' + encodeURIComponent(source));

const framesEvery = (from, to, step) => {
  const events = [];
  for (let at = from; at <= to; at += step) events.push(['frame', at]);
  return events;
};

// Each case: events in time order; checks are [at, true when the video shows].
const cases = [
  {
    name: 'moving video: a full frame for a new width changes nothing',
    events: [...framesEvery(0, 3000, 33), ['full', 1200]],
    checks: [[1300, true], [3000, true]],
  },
  {
    name: 'still screen: the video repeats every 2 s and keeps the view',
    events: [...framesEvery(0, 8000, 2000), ['full', 2500]],
    checks: [[2600, true], [3900, true], [7999, true]],
  },
  {
    name: 'the video stops, the agent falls back with a full frame: the canvas takes over',
    events: [...framesEvery(0, 1000, 33), ['full', 2100]],
    checks: [[3400, true], [3600, false], [5000, false]],
  },
  {
    name: 'a frozen video with no newer full frame keeps the view',
    events: framesEvery(0, 1000, 33),
    checks: [[3600, true], [9000, true]],
  },
  {
    name: 'a full frame older than the video\'s last frame keeps the view',
    events: [['full', 900], ...framesEvery(0, 1000, 33)].sort((a, b) => a[1] - b[1]),
    checks: [[3600, true]],
  },
  {
    name: 'the video comes back: the view returns after 2 s of frames',
    events: [...framesEvery(0, 1000, 33), ['full', 2100], ...framesEvery(5000, 8000, 33)],
    checks: [[3600, false], [5100, false], [6900, false], [7100, true]],
  },
  {
    name: 'a gap while it comes back starts the 2 s again',
    events: [...framesEvery(0, 1000, 33), ['full', 2100], ...framesEvery(5000, 6500, 33),
      ...framesEvery(9200, 12000, 33)],
    checks: [[3600, false], [6400, false], [9100, false], [11100, false], [11300, true]],
  },
];

for (const { name, events, checks } of cases) {
  test(name, () => {
    const freshness = new VideoFreshness();
    const timeline = [...events.map((e) => ({ at: e[1], apply: e[0] })),
      ...checks.map(([at, expected]) => ({ at, expected }))].sort((a, b) => a.at - b.at);
    // Checked every 250 ms as the console does, and at each listed moment.
    let nextPoll = 0;
    for (const entry of timeline) {
      for (; nextPoll < entry.at; nextPoll += 250) freshness.videoShows(nextPoll);
      if (entry.apply === 'frame') freshness.frame(entry.at);
      else if (entry.apply === 'full') freshness.fullFrame(entry.at);
      else assert.equal(freshness.videoShows(entry.at), entry.expected, `at ${entry.at} ms`);
    }
  });
}
