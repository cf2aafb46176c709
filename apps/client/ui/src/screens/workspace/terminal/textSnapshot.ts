// The terminal's retained text as one plain string, for reading and copying outside the character grid.

export interface SnapshotLine {
  // True when this line continues the previous one because the text soft-wrapped at the right edge.
  isWrapped: boolean;
  translateToString(trimRight?: boolean): string;
}

export interface SnapshotBuffer {
  length: number;
  getLine(index: number): SnapshotLine | undefined;
}

export function terminalText(buffer: SnapshotBuffer): string {
  const lines: { text: string; wrapped: boolean }[] = [];
  for (let i = 0; i < buffer.length; i++) {
    const line = buffer.getLine(i);
    if (line) lines.push({ text: line.translateToString(false), wrapped: line.isWrapped });
  }
  let out = "";
  lines.forEach((line, i) => {
    const continued = lines[i + 1]?.wrapped ?? false;
    // The spaces at the end of a wrapped row are real text that runs on into the next row.
    const text = continued ? line.text : line.text.replace(/ +$/, "");
    out += i > 0 && !line.wrapped ? "\n" + text : text;
  });
  return out.replace(/\n+$/, "");
}
