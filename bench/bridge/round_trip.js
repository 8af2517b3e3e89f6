// The body of an async function run in a page whose bridge admits COMMAND (both words replaced
// by the benchmark scripts): times CALLS sequential awaited calls of it and gives one line of
// figures (bridge_bench.sh says how they are taken).
const calls = CALLS;
const command = "COMMAND";
const bridge = window.__DOVRA_BRIDGE__;
const nextTick = () => { const t0 = performance.now(); let t; while ((t = performance.now()) === t0); return t; };
// The clock's step: a whole millisecond in WebKitGTK, a tenth of one in Chromium.
const step = (() => { const t1 = nextTick(); return nextTick() - t1; })();
// Now, read as the time left until the clock's next tick, counted in busy-loop turns; the rate of
// turns is taken from the whole step right after, so that it is the rate of the moment.
// Gives that reading (NaN if a count was held up) and the tick that ends the second count.
const settledAt = () => {
  const t0 = performance.now();
  let left = 0, full = 0, t1, t2;
  while ((t1 = performance.now()) === t0) ++left;
  while ((t2 = performance.now()) === t1) ++full;
  // A count that took more than one step was held up by the system: no reading.
  const held = t1 - t0 > 1.5 * step || t2 - t1 > 1.5 * step;
  return [held ? NaN : t1 - Math.min(left / full, 1) * (t2 - t1), t2];
};
for (let i = 0; i < 100; ++i) await bridge.invoke(command);  // warm up
const plainStart = performance.now();
for (let i = 0; i < calls; ++i) await bridge.invoke(command);
const plainMeanUs = (performance.now() - plainStart) * 1000 / calls;
const us = [];
// Each call starts at the tick that ended the wait after the previous one.
let start = nextTick();
for (let i = 0; i < calls; ++i) {
  await bridge.invoke(command);
  const [end, tick] = settledAt();
  if (!Number.isNaN(end)) us.push((end - start) * 1000);
  start = tick;
}
us.sort((a, b) => a - b);
const at = (q) => us[Math.min(us.length - 1, Math.ceil(q * us.length) - 1)];
const mean = us.reduce((a, b) => a + b, 0) / us.length;
const r = (x) => Math.round(x);
return "command=" + command + " calls=" + calls + " median_us=" + r(at(0.5)) + " p90_us=" +
    r(at(0.9)) + " min_us=" + r(us[0]) + " max_us=" + r(us[us.length - 1]) + " mean_us=" +
    r(mean) + " back_to_back_mean_us=" + r(plainMeanUs) + " timed=" + us.length;
