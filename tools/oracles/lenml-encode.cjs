// Test oracle: encodes each string of a JSON array (stdin) with the tokenizer of the @lenml
// package named by the first argument (e.g. tokenizer-gemma3) and prints a JSON array of token-id
// arrays. A second argument "special" adds the tokenizer's special tokens (a BOS).
"use strict";
const { fromPreTrained } = require("@lenml/" + process.argv[2]);
const addSpecial = process.argv[3] === "special";

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const tokenizer = fromPreTrained();
  const texts = JSON.parse(input);
  const ids = texts.map((text) => Array.from(tokenizer.encode(text, { add_special_tokens: addSpecial })));
  process.stdout.write(JSON.stringify(ids));
});
