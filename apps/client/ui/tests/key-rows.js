// The rows a text area's text wraps into, as the text area lays them out: shrunk to one row, it grows by a
// row with each character that starts one. The screen tests and the WebDriver acceptance run both run it
// in the page, from this text.
function keyRows(area) {
  const [text, shown] = [area.value, area.rows];
  area.rows = 1;
  const rows = [];
  let height = 0;
  for (let end = 1; end <= text.length; end++) {
    area.value = text.slice(0, end);
    if (area.scrollHeight > height) rows.push("");
    height = Math.max(height, area.scrollHeight);
    rows[rows.length - 1] += text[end - 1];
  }
  area.value = text;
  area.rows = shown;
  return rows;
}
