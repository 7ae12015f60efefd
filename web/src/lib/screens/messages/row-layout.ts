// Where each row of a long list sits, so the list can draw only the rows in and near the view: every
// row's height (measured once drawn, else the mean of the first rows measured of its group, or of
// its kind, else a first guess), their running offsets, the row at a given height and the
// range of rows to draw. Heights are kept by row key, so a row keeps its measured height when rows
// are added before it.
//
// Usage:
//   const layout = new RowLayout();
//   layout.setRows(rows.map((row) => ({ key: row.key, kind: kindOf(row), group: groupOf(row) })));
//   layout.setHeight(key, measured);          // the height it had before
//   layout.isMeasured(key)
//   layout.refreshGuesses();                   // rows never drawn take the new means
//   const { start, end } = layout.range(viewTop, viewHeight, overscan);
//   layout.offsetOf(index), layout.indexAt(y), layout.indexOf(key), layout.total

const GUESS_SAMPLES = 50;

export interface RowShape {
  key: string;
  /** Rows of one kind have similar heights; unmeasured rows are guessed from their kind. */
  kind: string;
  /**
   * Rows of one group within a kind (rows of as many lines, say) are closer still, and guessed from
   * those first.
   */
  group?: string;
}

export class RowLayout {
  private rows: readonly RowShape[] = [];
  private readonly positions = new Map<string, number>();
  private readonly measured = new Map<string, number>();
  private readonly kindTotals = new Map<string, { sum: number; count: number }>();
  /** The guesses in use: refreshed only on request, so a row never drawn keeps its place meanwhile. */
  private readonly guessed = new Map<string, number>();
  private offsets = new Float64Array(1);
  private dirty = false;

  constructor(private readonly guesses: Readonly<Record<string, number>> = {}, private readonly fallback = 40) {}

  get length(): number {
    return this.rows.length;
  }

  /** The rows, in order; heights measured before are kept by key. */
  setRows(rows: readonly RowShape[]): void {
    this.rows = rows;
    this.positions.clear();
    rows.forEach((row, index) => this.positions.set(row.key, index));
    this.dirty = true;
  }

  keyAt(index: number): string | undefined {
    return this.rows[index]?.key;
  }

  kindAt(index: number): string | undefined {
    return this.rows[index]?.kind;
  }

  indexOf(key: string): number {
    return this.positions.get(key) ?? -1;
  }

  /** The height a row is laid out with: measured, or guessed from its kind. */
  heightOf(index: number): number {
    const row = this.rows[index];
    if (!row) return 0;
    return this.measured.get(row.key) ?? this.guess(row);
  }

  /** Whether a row's height was measured (rather than guessed). */
  isMeasured(key: string): boolean {
    return this.measured.has(key);
  }

  /** Records a row's measured height; returns the height it was laid out with before. */
  setHeight(key: string, height: number): number {
    const row = this.rows[this.indexOf(key)];
    const known = this.measured.get(key);
    const before = known ?? (row === undefined ? height : this.guess(row));
    if (known === height) return before;
    this.measured.set(key, height);
    // The guess of a kind (and of a group in it) is the mean of its first rows measured, then stays,
    // so that rows never drawn do not all move each time another row is measured.
    if (row !== undefined && known === undefined) {
      this.sample(row.kind, height);
      if (row.group !== undefined) this.sample(row.group, height);
    }
    this.dirty = true;
    return before;
  }

  private sample(group: string, height: number): void {
    const totals = this.kindTotals.get(group) ?? { sum: 0, count: 0 };
    if (totals.count >= GUESS_SAMPLES) return;
    totals.sum += height;
    totals.count += 1;
    this.kindTotals.set(group, totals);
  }

  /** Takes the means of the rows measured so far as the guesses for rows never drawn. */
  refreshGuesses(): void {
    for (const [kind, totals] of this.kindTotals) {
      const mean = totals.sum / totals.count;
      if (this.guessed.get(kind) === mean) continue;
      this.guessed.set(kind, mean);
      this.dirty = true;
    }
  }

  /** The top of a row from the top of the first one; `length` gives the whole height. */
  offsetOf(index: number): number {
    this.layOut();
    return this.offsets[Math.max(0, Math.min(index, this.rows.length))]!;
  }

  get total(): number {
    return this.offsetOf(this.rows.length);
  }

  /** The row that covers height y (the first or last row outside the list); -1 without rows. */
  indexAt(y: number): number {
    if (this.rows.length === 0) return -1;
    this.layOut();
    let low = 0;
    let high = this.rows.length - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (this.offsets[mid]! <= y) low = mid;
      else high = mid - 1;
    }
    return low;
  }

  /** The rows to draw for a view from viewTop, viewHeight tall, with overscan above and below. */
  range(viewTop: number, viewHeight: number, overscan: number): { start: number; end: number } {
    if (this.rows.length === 0) return { start: 0, end: 0 };
    const bottom = viewTop + viewHeight + overscan;
    const start = this.indexAt(viewTop - overscan);
    let last = this.indexAt(bottom);
    if (last > start && this.offsetOf(last) >= bottom) last -= 1;
    return { start, end: last + 1 };
  }

  private guess(row: RowShape): number {
    const byGroup = row.group === undefined ? undefined : this.guessed.get(row.group);
    return byGroup ?? this.guessed.get(row.kind) ?? this.guesses[row.kind] ?? this.fallback;
  }

  private layOut(): void {
    if (!this.dirty) return;
    this.dirty = false;
    if (this.offsets.length !== this.rows.length + 1) this.offsets = new Float64Array(this.rows.length + 1);
    let at = 0;
    for (let index = 0; index < this.rows.length; index += 1) {
      this.offsets[index] = at;
      at += this.heightOf(index);
    }
    this.offsets[this.rows.length] = at;
  }
}
