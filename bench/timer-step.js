// Runs in the page (benches pass it to the engines as source): the page
// clock's smallest step, below a few of which a figure is coarse.
export async function timerStep() {
  let step = Infinity;
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    let t1 = t0;
    while (t1 === t0) {
      t1 = performance.now();
    }
    step = Math.min(step, t1 - t0);
  }
  return step;
}
