#!/usr/bin/env bash
# Writes a synthetic conversation and its ground truth for the diarization tests.
#   make_conversation.sh <kind> <output.caf> <truth.txt>
# kind: two (two voice variants), noisy (the same under pink noise at about -30 dB), three (three voices),
# speeds (one voice at two speeds), flite (two voices of another synthesizer, flite), silence.
# The truth file holds one line "start end speaker" per utterance, in seconds.
# Deterministic for one espeak-ng version: fixed sentences, voices and pauses.
set -euo pipefail

kind=$1
output=$2
truth=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sentences=(
  "Good morning everyone, thanks for joining the call so early."
  "Let's start with the numbers from the second quarter."
  "The warehouse in the north shipped almost twice as many parcels as last year."
  "That sounds great, but what happened to the returns?"
  "Returns went down a little after we changed the packaging."
  "I would like to see the figures broken down by region."
  "Sure, I can send a spreadsheet after the meeting."
  "Could we also talk about the hiring plan for the autumn?"
  "We have three open positions in engineering and one in support."
  "The support team has been asking for help since March."
  "How long does it usually take to fill a position like that?"
  "About six weeks, if the interviews go smoothly."
  "Then we should publish the adverts before the end of this month."
  "Agreed. Who is going to write the job descriptions?"
  "I can draft them tomorrow and share them with the group."
  "Another topic is the office move planned for next spring."
  "The new building has better light and a much bigger kitchen."
  "Is there parking for bicycles? Many of us ride to work."
  "Yes, there is a covered rack for about forty bikes."
  "Wonderful. What about the meeting rooms and the phone booths?"
  "There are eight rooms, and each floor gets four quiet booths."
  "Let me check the budget before we promise anything."
  "The furniture alone could cost more than we expected."
  "Maybe we can reuse the desks from the current office."
  "Most of them are still in good shape, apart from the chairs."
  "Please write that down as an action for the facilities team."
  "Next, the customer survey results arrived on Friday."
  "Overall satisfaction rose by four points compared with winter."
  "People liked the faster delivery, but complained about the app."
  "The app update is scheduled for the first week of October."
  "Will it fix the login problem that several customers reported?"
  "Yes, the developers found the cause and tested a solution."
  "Good. Let's keep an eye on the ratings after the release."
  "I think we are almost out of time for today."
  "Before we finish, does anybody have something urgent?"
  "Only a reminder that the quarterly report is due on Thursday."
  "Thanks, I will block some time on Wednesday to review it."
  "Then let's meet again next week at the same time."
  "Sounds good to me. Have a nice day, everybody."
  "Bye for now, and thanks again for the clear update."
)
pauses=(0.35 0.8 0.5 1.2 0.6 0.9 0.45 1.0 0.7 0.55 1.1 0.4)

case "$kind" in
  two|noisy) voices=("en-us+m3 -p 40 -s 165" "en-gb+f3 -p 70 -s 165"); order=(0 1 0 1 1 0 1 0 0 1 0 1 1 0 1 0 1 0) ;;
  three)  voices=("en-us+m3 -p 40 -s 165" "en-gb+f3 -p 70 -s 165" "en-gb-x-rp+m7 -p 50 -s 165")
          order=(0 1 2 0 2 1 1 0 2 1 0 2 2 1 0 1 2 0) ;;
  flite)  voices=("kal" "rms"); order=(0 1 0 1 1 0 1 0 0 1 0 1 1 0 1 0 1 0) ;;
  speeds) voices=("en-us+m3 -p 40 -s 165" "en-us+m3 -p 40 -s 185"); order=(0 1 0 1 1 0 1 0 0 1 0 1 1 0 1 0 1 0) ;;
  silence)
    sox -n -r 16000 -c 1 -b 16 -e signed "$output" trim 0 20
    : >"$truth"
    exit 0 ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac

parts=()
: >"$truth"
time=0
for i in "${!order[@]}"; do
  speaker=${order[$i]}
  text=${sentences[$(( (i * 7 + speaker * 13) % ${#sentences[@]} ))]}
  raw="$work/raw$i.wav"
  clip="$work/clip$i.wav"
  if [[ $kind == flite ]]; then
    flite -voice "${voices[$speaker]}" -o "$raw" -t "$text"
  else
    # shellcheck disable=SC2086
    espeak-ng -v ${voices[$speaker]} -w "$raw" "$text"
  fi
  # 16 kHz mono, leading and trailing silence cut so the truth covers sound only.
  sox "$raw" -r 16000 -c 1 -b 16 -e signed "$clip" silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse
  length=$(soxi -D "$clip")
  pause=${pauses[$(( i % ${#pauses[@]} ))]}
  gap="$work/gap$i.wav"
  sox -n -r 16000 -c 1 -b 16 -e signed "$gap" trim 0 "$pause"
  start=$(awk -v a="$time" -v b="$pause" 'BEGIN { printf "%.6f", a + b }')
  end=$(awk -v a="$start" -v b="$length" 'BEGIN { printf "%.6f", a + b }')
  # For "speeds" both rates are one person.
  label=$speaker
  [[ $kind == speeds ]] && label=0
  printf '%.3f %.3f %s\n' "$start" "$end" "$label" >>"$truth"
  time=$end
  parts+=("$gap" "$clip")
done
if [[ $kind == noisy ]]; then
  sox "${parts[@]}" -r 16000 -c 1 -b 16 -e signed "$work/clean.wav"
  sox "$work/clean.wav" -p synth pinknoise vol 0.03 | sox -m "$work/clean.wav" - -b 16 -e signed "$output"
else
  sox "${parts[@]}" -r 16000 -c 1 -b 16 -e signed "$output"
fi
