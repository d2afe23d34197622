// The one line of a benchmark's output that bench/run reads: "RESULT " and a
// JSON object, printed after the benchmark's own report. `engine` is where the
// figures were measured: "node", "chromium" or "webkit" (the program's web
// view, or the program as a whole). Each figure is
//   { name, unit, value, ref?, refName?, goal?, met?, vsChromium? }
// where ref is the reference point measured in the same run, goal a short
// text ("≤ 5") and met its verdict; vsChromium marks a figure whose reference
// is the same figure measured in Chromium in the same run.
export function printResult(bench, engine, figures) {
  console.log(`RESULT ${JSON.stringify({ bench, engine, figures })}`);
}
