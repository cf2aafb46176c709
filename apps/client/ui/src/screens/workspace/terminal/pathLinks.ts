// Absolute paths in terminal output, such as compiler and grep locations ("/src/main.c:12:5"), become links
// that open the file in the editor.

export interface PathLink {
  // Index of the first character of the link in the line, and one past its last.
  start: number;
  end: number;
  // The path alone, without a ":line" or ":line:column" suffix.
  path: string;
}

const PATH = /(^|[\s("'=])((?:\/[A-Za-z0-9_.@%+~,-]+)+)(:\d+(?::\d+)?)?/g;

export function findPathLinks(line: string): PathLink[] {
  const links: PathLink[] = [];
  for (const match of line.matchAll(PATH)) {
    const start = (match.index ?? 0) + match[1].length;
    const path = match[2];
    links.push({ start, end: start + path.length + (match[3]?.length ?? 0), path });
  }
  return links;
}
