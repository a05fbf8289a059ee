#!/usr/bin/env bash
# Writes a two-voice synthetic conversation of about <minutes> minutes for the benchmarks.
#   make_long_conversation.sh <minutes> <output.caf> [truth.txt]
# Sentences are combined from word lists so no phrase repeats often enough to look like a voice.
set -euo pipefail

minutes=$1
output=$2
truth=${3:-/dev/null}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

subjects=("The finance team" "Our new intern" "The regional manager" "Every customer" "The design group"
  "My neighbour" "The delivery driver" "The support desk" "Our biggest client" "The night shift"
  "The board" "A small startup" "The marketing lead" "The city council" "Most engineers"
  "The warehouse crew" "The sales office" "An old friend" "The project sponsor" "The test team")
verbs=("reviewed" "postponed" "approved" "questioned" "celebrated" "rewrote" "ignored" "explained"
  "doubled" "shortened" "cancelled" "praised" "measured" "delivered" "planned" "borrowed" "painted"
  "printed" "moved" "checked")
objects=("the spring budget" "the holiday schedule" "a long report" "the parking rules" "the new website"
  "three broken printers" "the coffee machine" "the quarterly forecast" "a training course" "the bicycle racks"
  "the hiring plan" "the team dinner" "an urgent contract" "the safety manual" "the summer party"
  "the customer survey" "a pile of invoices" "the server upgrade" "the office plants" "the travel policy")
endings=("before lunch" "on Thursday afternoon" "without telling anybody" "after a short debate"
  "during the storm" "for the second time" "with great care" "in record time" "at the last minute"
  "while everyone watched")
voices=("en-us+m3 -p 40 -s 165" "en-gb+f3 -p 70 -s 165")

target=$((minutes * 60))
time=0
i=0
list="$work/parts.txt"
: >"$list"
: >"$truth"
while awk -v t="$time" -v g="$target" 'BEGIN { exit !(t < g) }'; do
  speaker=$(( (i / 2 + i % 3) % 2 ))
  s=${subjects[$(( i % 20 ))]}
  v=${verbs[$(( (i / 20 + i * 3) % 20 ))]}
  o=${objects[$(( (i / 400 + i * 7) % 20 ))]}
  e=${endings[$(( (i / 7) % 10 ))]}
  raw="$work/raw$i.wav"
  clip="$work/clip$i.wav"
  # shellcheck disable=SC2086
  espeak-ng -v ${voices[$speaker]} -w "$raw" "$s $v $o $e."
  sox "$raw" -r 16000 -c 1 -b 16 -e signed "$clip" silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse
  rm -f "$raw"
  pause=$(awk -v i="$i" 'BEGIN { printf "%.2f", 0.3 + (i * 37 % 90) / 100 }')
  length=$(soxi -D "$clip")
  read -r start end < <(awk -v t="$time" -v p="$pause" -v l="$length" 'BEGIN { printf "%.3f %.3f\n", t + p, t + p + l }')
  printf '%s %s %s\n' "$start" "$end" "$speaker" >>"$truth"
  printf '%s\n%s\n' "$pause" "$clip" >>"$list"
  time=$end
  i=$((i + 1))
done

# Join in batches: the pauses are generated as silence of their own length.
args=()
n=0
while read -r pause && read -r clip; do
  gap="$work/gap$n.wav"
  sox -n -r 16000 -c 1 -b 16 -e signed "$gap" trim 0 "$pause"
  args+=("$gap" "$clip")
  n=$((n + 1))
done <"$list"
sox "${args[@]}" -r 16000 -c 1 -b 16 -e signed "$output"
