#!/usr/bin/env node
// Writes the expected cl100k_base token ids of a fixed table of texts, as the reference encoder
// of the npm package "tiktoken" gives them (special-token text is encoded as ordinary text).
// The tokenizer tests compare against the committed output; run again only when the table
// below changes:
//
//   node tests/peers/cl100k-fixture.js > tests/fixtures/chunking/cl100k_ids.json
'use strict';
const { get_encoding } = require('tiktoken');

// A deterministic mix of characters from many scripts, for a long text without structure.
function mixed(length, seed) {
  const pool = [
    'a', 'Z', 'é', 'ß', 'ж', 'λ', '日', '本', '한', 'ก', 'ה', 'ع', '7', '٣', ' ', '  ', '\n', '\r\n',
    '\t', '.', ',', "'", "'s", '"', '-', '_', '(', ')', '{', '}', '😀', '👍🏽', '\u00a0', '\u3000', '…',
  ];
  let state = seed >>> 0;
  let out = '';
  while (out.length < length) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    out += pool[state % pool.length];
  }
  return out;
}

const cases = [
  ['empty', ''],
  ['one word', 'hello'],
  ['sentence', 'Hello, World! How are you today?'],
  ['contractions', "I'm sure they'll say we've done it; you're right, he'd go, it's Bob's."],
  ['contractions upper case', "HE'S HERE. I'M. THEY'LL. WE'VE. YOU'RE. SHE'D. DON'T."],
  ['contraction with long s', 'it\u017f and IT\u017f'],
  ['numbers', '1234567890 3.14159 1,000,000 2026-12-26 007 12345'],
  ['python code', 'def add(a, b):\n    """Return the sum."""\n    return a + b\n\n\nclass Point:\n    x: int = 0\n'],
  ['csharp code', 'namespace Demo\n{\n    public class Greeter\n    {\n        public string Greet(string name) => $"Hello {name}!";\n    }\n}\n'],
  ['javascript with tabs', 'function f(x) {\n\tif (x > 0) {\n\t\treturn x * 2;\n\t}\n\treturn -x; // negate\n}\n'],
  ['cobol', '       IDENTIFICATION DIVISION.\n       PROGRAM-ID. HELLO.\n       PROCEDURE DIVISION.\n           DISPLAY "HELLO".\n           STOP RUN.\n'],
  ['html', '<!DOCTYPE html>\n<html><body><div class="a">Text &amp; more</div><p>Para</p></body></html>'],
  ['markdown', '# Title\n\nIntro text.\n\n## Section one\n\n- item *one*\n- item **two**\n\n### Deeper\n\n```\ncode\n```\n'],
  ['japanese', '日本語のテキストを分割します。東京は晴れです。'],
  ['chinese and korean', '中文文本，包含标点符号。한국어 텍스트도 있습니다.'],
  ['other scripts', 'مرحبا بالعالم שלום עולם สวัสดีชาวโลก नमस्ते दुनिया Привет, мир Γειά σου'],
  ['emoji', 'Thumbs 👍🏽 family 👨\u200d👩\u200d👧\u200d👦 flags 🇫🇮🇩🇪 faces 😀😀😀 ✨'],
  ['combining marks', 'Ångström café naïve e\u0301 a\u0308 \u0915\u094d\u0937'],
  ['crlf lines', 'line one\r\nline two\r\n\r\nline four\r\n'],
  ['lone carriage returns', 'a\rb\r\rc\r'],
  ['trailing spaces', 'trailing spaces   '],
  ['spaces then newline at end', 'words  \n   '],
  ['only white space', '   \n  \t \n\n  '],
  ['indented lines', '    four\n        eight\n\t\ttabs\n'],
  ['unicode white space', 'a\u00a0b\u2003c\u3000d\u180ee\u0085f\u2028g\u2029h\u200bi\u202fj\u205fk\u1680l'],
  ['punctuation runs', '...!!!???---***///\\\\ }\n\n\n{ ;;\n'],
  ['special token text', '<|endoftext|> is plain text here <|fim_prefix|><|endofprompt|>'],
  ['run of letters', 'a'.repeat(3000)],
  ['run of two letters', 'ab'.repeat(1500)],
  ['run of spaces', ' '.repeat(5000)],
  ['run of spaces before a word', ' '.repeat(4000) + 'word'],
  ['run of line feeds', '\n'.repeat(1000)],
  ['run of crlf', '\r\n'.repeat(700)],
  ['run of digits', '1'.repeat(1001)],
  ['run of punctuation', '!'.repeat(2000)],
  ['run of accented letters', '\u00ff'.repeat(500)],
  ['run of cjk', '日'.repeat(800)],
  ['run of emoji', '😀'.repeat(300)],
  ['mixed scripts long', mixed(6000, 42)],
  ['mixed scripts short', mixed(200, 7)],
];

const encoding = get_encoding('cl100k_base');
const out = cases.map(([name, text]) => ({ name, text, ids: Array.from(encoding.encode_ordinary(text)) }));
encoding.free();
process.stdout.write('[\n' + out.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
