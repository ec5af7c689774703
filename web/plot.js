// The plot of the values over time: a pyramid of per-column minimum and maximum, built once
// from the finest level the Worker reads, drawn one pixel column at a time; below the finest
// level the values of the shown range are asked for and drawn as they are.
'use strict';

class value_plot {
  constructor(canvas, ask_values) {
    this.canvas = canvas;
    this.ask_values = ask_values;
    this.levels = [];
    this.count = 0;
    this.view = {first: 0, last: 0};
    this.fine = null;
    this.last_draw_ms = 0;
    this.draws = 0;
    this.listen();
  }

  // columns: [min0, max0, min1, max1, ...] of per_column samples each; a column whose minimum
  // is above its maximum holds no number.
  set_columns(columns, per_column, count, axis, keep_view) {
    this.count = count;
    this.axis = axis;
    this.levels = [{columns, per_column}];
    for (let level = this.levels[0]; level.columns.length > 2;) {
      const half = new Float64Array(Math.ceil(level.columns.length / 4) * 2);
      for (let i = 0; i < half.length / 2; ++i) {
        const a = 4 * i;
        const b = a + 2 < level.columns.length ? a + 2 : a;
        half[2 * i] = Math.min(level.columns[a], level.columns[b]);
        half[2 * i + 1] = Math.max(level.columns[a + 1], level.columns[b + 1]);
      }
      level = {columns: half, per_column: level.per_column * 2};
      this.levels.push(level);
    }
    if (!keep_view) this.view = {first: 0, last: Math.max(count, 1)};
    this.fine = null;
    this.draw();
  }

  // The level whose columns are at most `samples` samples wide.
  level_for(samples) {
    let chosen = this.levels[0];
    for (const level of this.levels) if (level.per_column <= samples) chosen = level;
    return chosen;
  }

  // Minimum and maximum of samples [first, last) from a level or the fine values.
  range(first, last, level) {
    let low = Infinity;
    let high = -Infinity;
    if (this.fine && first >= this.fine.first && last <= this.fine.first + this.fine.values.length) {
      for (let i = Math.floor(first); i < Math.ceil(last); ++i) {
        const value = this.fine.values[i - this.fine.first];
        if (value < low) low = value;
        if (value > high) high = value;
      }
      return [low, high];
    }
    const columns = level.columns;
    const end = Math.min(Math.ceil(last / level.per_column), columns.length / 2);
    for (let c = Math.max(0, Math.floor(first / level.per_column)); c < end; ++c) {
      if (columns[2 * c] < low) low = columns[2 * c];
      if (columns[2 * c + 1] > high) high = columns[2 * c + 1];
    }
    return [low, high];
  }

  draw() {
    const started = performance.now();
    const canvas = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const context = canvas.getContext('2d');
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, width, height);
    if (!this.levels.length) return;
    const margin = {left: 80 * ratio, right: 12 * ratio, top: 12 * ratio, bottom: 42 * ratio};
    const plot_width = Math.max(1, Math.floor(width - margin.left - margin.right));
    const plot_height = Math.max(1, height - margin.top - margin.bottom);
    const {first, last} = this.view;
    const per_pixel = (last - first) / plot_width;
    this.ask_fine(first, last, per_pixel);
    const level = this.level_for(Math.max(1, per_pixel));
    const lows = new Float64Array(plot_width);
    const highs = new Float64Array(plot_width);
    let low = Infinity;
    let high = -Infinity;
    for (let x = 0; x < plot_width; ++x) {
      const from = first + x * per_pixel;
      const [a, b] = this.range(from, Math.max(from + 1, from + per_pixel), level);
      lows[x] = a;
      highs[x] = b;
      if (a <= b) {
        low = Math.min(low, a);
        high = Math.max(high, b);
      }
    }
    if (!(low <= high)) {
      low = 0;
      high = 1;
    }
    if (low === high) {
      low -= 1;
      high += 1;
    }
    const pad = (high - low) * 0.04;
    low -= pad;
    high += pad;
    const y_of = value => margin.top + (high - value) / (high - low) * plot_height;
    this.draw_axes(context, margin, plot_width, plot_height, low, high, ratio);
    context.strokeStyle = '#1f5fbf';
    context.lineWidth = Math.max(1, ratio);
    context.beginPath();
    let previous = null;
    for (let x = 0; x < plot_width; ++x) {
      if (!(lows[x] <= highs[x])) {
        previous = null;
        continue;
      }
      // Neighbouring columns are joined: each reaches the one before it.
      let top = highs[x];
      let bottom = lows[x];
      if (previous) {
        top = Math.max(top, previous[0]);
        bottom = Math.min(bottom, previous[1]);
      }
      const px = margin.left + x + 0.5;
      context.moveTo(px, y_of(top));
      context.lineTo(px, y_of(bottom) + 0.5);
      previous = [lows[x], highs[x]];
    }
    context.stroke();
    this.last_draw_ms = performance.now() - started;
    this.draws += 1;
  }

  ask_fine(first, last, per_pixel) {
    const finest = this.levels[0].per_column;
    if (finest <= 1 || per_pixel >= finest) return;
    const from = Math.max(0, Math.floor(first));
    const to = Math.min(this.count, Math.ceil(last) + 1);
    if (this.fine && from >= this.fine.first && to <= this.fine.first + this.fine.values.length) return;
    if (this.pending && this.pending.first === from && this.pending.count === to - from) return;
    this.pending = {first: from, count: to - from};
    this.ask_values(from, to - from);
  }

  set_values(first, values) {
    this.pending = null;
    this.fine = {first, values};
    this.draw();
  }

  draw_axes(context, margin, plot_width, plot_height, low, high, ratio) {
    const {step, origin, time_unit, value_unit} = this.axis;
    context.fillStyle = '#333';
    context.strokeStyle = '#ddd';
    context.lineWidth = 1;
    context.font = `${12 * ratio}px system-ui, sans-serif`;
    context.textAlign = 'right';
    context.textBaseline = 'middle';
    for (const value of nice_ticks(low, high, 6)) {
      const y = margin.top + (high - value) / (high - low) * plot_height;
      context.beginPath();
      context.moveTo(margin.left, y);
      context.lineTo(margin.left + plot_width, y);
      context.stroke();
      context.fillText(tick_text(value), margin.left - 6 * ratio, y);
    }
    const time_of = index => origin + index * step;
    const t0 = time_of(this.view.first);
    const t1 = time_of(this.view.last);
    context.textAlign = 'center';
    context.textBaseline = 'top';
    for (const time of nice_ticks(Math.min(t0, t1), Math.max(t0, t1), 8)) {
      const x = margin.left + (time - t0) / (t1 - t0 || 1) * plot_width;
      context.beginPath();
      context.moveTo(x, margin.top);
      context.lineTo(x, margin.top + plot_height);
      context.stroke();
      context.fillText(tick_text(time), x, margin.top + plot_height + 4 * ratio);
    }
    context.fillText(`time${time_unit ? ' in ' + time_unit : ''}`, margin.left + plot_width / 2,
                     margin.top + plot_height + 22 * ratio);
    context.save();
    context.translate(14 * ratio, margin.top + plot_height / 2);
    context.rotate(-Math.PI / 2);
    context.fillText(value_unit ? `value in ${value_unit}` : 'value', 0, -8 * ratio);
    context.restore();
    context.strokeStyle = '#888';
    context.strokeRect(margin.left, margin.top, plot_width, plot_height);
  }

  // Zooms around the sample under pixel x by factor (below 1: in).
  zoom(factor, fraction) {
    const {first, last} = this.view;
    const span = Math.min(Math.max((last - first) * factor, 2), Math.max(this.count, 2) * 1.05);
    const centre = first + (last - first) * fraction;
    this.set_view(centre - span * fraction, centre - span * fraction + span);
  }

  pan(fraction) {
    const span = this.view.last - this.view.first;
    this.set_view(this.view.first - span * fraction, this.view.last - span * fraction);
  }

  set_view(first, last) {
    const span = last - first;
    const lowest = -span * 0.05;
    const highest = this.count + span * 0.05;
    if (first < lowest) [first, last] = [lowest, lowest + span];
    if (last > highest) [first, last] = [highest - span, highest];
    this.view = {first, last};
    this.schedule();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      this.draw();
    });
  }

  listen() {
    const canvas = this.canvas;
    const fraction_at = event => {
      const box = canvas.getBoundingClientRect();
      const left = 80;
      return Math.min(1, Math.max(0, (event.clientX - box.left - left) / Math.max(1, box.width - left - 12)));
    };
    canvas.addEventListener('wheel', event => {
      event.preventDefault();
      this.zoom(Math.exp(event.deltaY * 0.002), fraction_at(event));
    }, {passive: false});
    let dragging = null;
    canvas.addEventListener('pointerdown', event => {
      dragging = {x: event.clientX};
      canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener('pointermove', event => {
      if (!dragging) return;
      const box = canvas.getBoundingClientRect();
      this.pan((event.clientX - dragging.x) / Math.max(1, box.width - 92));
      dragging.x = event.clientX;
    });
    canvas.addEventListener('pointerup', () => { dragging = null; });
    canvas.addEventListener('dblclick', () => this.set_view(0, Math.max(this.count, 1)));
    window.addEventListener('resize', () => this.schedule());
  }
}

function nice_ticks(low, high, wanted) {
  const span = high - low;
  if (!(span > 0) || !isFinite(span)) return [];
  const rough = span / wanted;
  const power = Math.pow(10, Math.floor(Math.log10(rough)));
  const step = [1, 2, 5, 10].map(m => m * power).find(s => s >= rough);
  const ticks = [];
  for (let t = Math.ceil(low / step) * step; t <= high && ticks.length < 50; t += step) {
    ticks.push(Math.abs(t) < step * 1e-9 ? 0 : t);
  }
  return ticks;
}

function tick_text(value) {
  const magnitude = Math.abs(value);
  if (magnitude !== 0 && (magnitude >= 1e6 || magnitude < 1e-3)) return value.toExponential(2);
  return String(Number(value.toPrecision(6)));
}
