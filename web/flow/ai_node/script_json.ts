// JSON placed inside a <script> element: "</" would end the element early ("</script>" in a
// value), and U+2028/U+2029 end a line in older script parsers. Both get escapes that mean the
// same inside JSON strings, where alone they can occur.
export function scriptSafeJson(json: string): string {
  return json.replace(/<\//g, '<\\/').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

export function scriptJson(value: unknown): string {
  return scriptSafeJson(JSON.stringify(value) ?? 'null');
}
