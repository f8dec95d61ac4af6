#!/bin/bash
# The JSON report of both programs against its schema (report_schema.jq) and
# its page (docs/report-format.md), over real runs that write every record:
# begin, infected, cleaning (cleaned and not cleaned), clean and skipped
# (--report=all), error, and totals, also the totals of a run that a signal
# ends. Beyond the shape, what the records say is checked against the files:
# sizes, the digests before and after, every byte a cleaning changed inside
# the ranges it names, the virus version, a bare name reported as typed, the
# system's reason for a failed write, and permission bits or times that could
# not be put back.
#
# usage: check_report_schema.sh BIN_DIR SCHEMA_JQ PAGE SCHEMA_HEADER
set -u
bin=$1 schema=$2 page=$3 header=$4
faults=0
fail() {
    echo "FAIL: $*"
    faults=$((faults + 1))
}

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1

# ---- the page lists every record type, field and value of the schema -------
for value in $(sed -n 's/.*std::string_view [a-z_0-9]* = "\([a-z_0-9]*\)";.*/\1/p' "$header" | sort -u); do
    grep -q "\`$value\`" "$page" || fail "the page does not list \`$value\`"
done

# ---- fixtures ---------------------------------------------------------------
mkdir -p T/sub
"$bin/make_fixture" --host console --infect --text 'CIH v1.3@0' T/A.EXE >/dev/null || exit 1
"$bin/make_fixture" --host sections --infect T/sub/B.EXE >/dev/null || exit 1
"$bin/make_fixture" --host console T/C.EXE >/dev/null || exit 1
printf 'not a program\n' > T/N.EXE
(cd T && zip -q ../plain.zip A.EXE C.EXE && zip -q -P secret ../locked.zip A.EXE) || exit 1
cp -a T pristine

seen=""
# check NAME EXPECTED_STATUS PROGRAM ARGS...: runs the program (- takes any
# status: an entry that cannot be opened is an error to one program, a file
# passed over to the other), keeps its
# report in NAME.jsonl, checks it against the schema.
check() {
    local name=$1 want=$2 program=$3
    shift 3
    "$bin/$program" "$@" < /dev/null > "$name.jsonl" 2> "$name.err"
    local status=$?
    [ "$want" = - ] || [ "$status" = "$want" ] || fail "$name: status $status, not $want"
    local said
    said=$(jq -n -r -f "$schema" < "$name.jsonl" 2>&1)
    [ -z "$said" ] || fail "$name: $said"
    seen="$seen $(jq -r .type < "$name.jsonl" 2>/dev/null | sort -u | sed "s/^/$program:/" | tr '\n' ' ')"
}
# field NAME JQ: the value of a jq filter over the records of NAME.jsonl.
field() { jq -r -s "$2" < "$1.jsonl"; }

for p in quarnel dervane; do
    if [ $p = quarnel ]; then detect=(-s -a); clean_args=(-s -a -c); autoclean=(); else detect=(); clean_args=(); autoclean=(/AUTOCLEAN); fi
    rm -rf T && cp -a pristine T
    check ${p}_detect 1 $p --json --report=all "${detect[@]}" T
    check ${p}_zip 1 $p --json --report=all "${detect[@]}" plain.zip
    check ${p}_zip_clean 1 $p --json --report=all "${clean_args[@]}" plain.zip "${autoclean[@]}"
    check ${p}_locked - $p --json --report=all "${detect[@]}" locked.zip
    check ${p}_missing 2 $p --json "${detect[@]}" NO_SUCH
    check ${p}_clean 0 $p --json --report=all "${clean_args[@]}" T "${autoclean[@]}"

    # Sizes, and every file of the tree said once: infected, clean or skipped.
    for f in A.EXE sub/B.EXE C.EXE N.EXE; do
        size=$(stat -c %s pristine/$f)
        got=$(field ${p}_detect "map(select(.path == \"T/$f\" and (.type == \"infected\" or .type == \"clean\")) | .size) | join(\",\")")
        [ "$got" = "$size" ] || fail "$p: T/$f has size '$got' in its records, not $size"
    done
    # Each cleaning: the digests are the file's, before and after, and every
    # byte that changed lies in a range written.
    for f in A.EXE sub/B.EXE; do
        before=$(sha256sum < pristine/$f | cut -c1-64)
        after=$(sha256sum < T/$f | cut -c1-64)
        rec=$(field ${p}_clean ".[] | select(.type == \"cleaning\" and .path == \"T/$f\")")
        [ "$(jq -r .outcome <<< "$rec")" = cleaned ] || fail "$p: T/$f not cleaned: $rec"
        [ "$(jq -r .sha256_before <<< "$rec")" = "$before" ] || fail "$p: T/$f sha256_before is not the file's"
        [ "$(jq -r .sha256_after <<< "$rec")" = "$after" ] || fail "$p: T/$f sha256_after is not the file's"
        outside=$(cmp -l pristine/$f T/$f | awk '{print $1 - 1}' |
                  jq -n --argjson ranges "$(jq -c .written <<< "$rec")" \
                     '[inputs | . as $o | select([$ranges[] | select($o >= .[0] and $o < .[0] + .[1])] | length == 0)] | length')
        [ "$outside" = 0 ] || fail "$p: T/$f: $outside changed bytes lie outside the ranges written"
        [ "$(cmp -l pristine/$f T/$f | wc -l)" -gt 0 ] || fail "$p: T/$f did not change"
    done
    # The skipped entry of the locked archive, the clean file in the plain one,
    # a cleaning refused inside an archive with its reason and nothing written.
    [ "$(field ${p}_locked 'map(select(.type == "skipped" and .path == "locked.zip!/A.EXE")) | length')" = 1 ] ||
        fail "$p: the locked entry is not said skipped"
    [ "$(field ${p}_zip 'map(select(.type == "clean" and .path == "plain.zip!/C.EXE")) | length')" = 1 ] ||
        fail "$p: the clean entry has no record"
    [ "$(field ${p}_zip_clean 'map(select(.type == "cleaning" and .outcome == "not_cleaned" and .written == [] and (.reason | length > 0))) | length')" = 1 ] ||
        fail "$p: the cleaning refused inside the archive is not said with its reason"
    # A bare name is reported as typed.
    (cd pristine && "$bin/$p" --json A.EXE < /dev/null > ../${p}_bare.jsonl)
    [ "$(field ${p}_bare '.[1].path')" = A.EXE ] || fail "$p: a bare name is not reported as typed: $(cat ${p}_bare.jsonl)"

    # A run ended by a signal: the totals come last, and say it.
    rm -f list && mkfifo list
    "$bin/$p" --json --files-from=list < /dev/null > ${p}_signal.jsonl 2> ${p}_signal.err &
    pid=$!
    exec 3> list
    echo pristine/A.EXE >&3
    for _ in $(seq 100); do grep -q '"infected"' ${p}_signal.jsonl && break; sleep 0.1; done
    kill -INT $pid
    echo pristine/C.EXE >&3
    exec 3>&-
    wait $pid
    status=$?
    [ $status = 130 ] || fail "$p: a run ended by SIGINT ends with $status"
    said=$(jq -n -r -f "$schema" < ${p}_signal.jsonl 2>&1)
    [ -z "$said" ] || fail "${p}_signal: $said"
    [ "$(field ${p}_signal '.[-1] | "\(.type) \(.interrupted) \(.status)"')" = "totals SIGINT 130" ] ||
        fail "$p: the totals of a run ended by SIGINT: $(tail -1 ${p}_signal.jsonl)"
    seen="$seen $p:totals_interrupted"
done

[ "$(field dervane_clean '.[] | select(.path == "T/A.EXE" and .type == "infected") | .version')" = 1.3 ] ||
    fail "dervane does not name the version of T/A.EXE"
[ "$(field dervane_clean '[.[] | select(.type == "cleaning") | .fragments_restored > 0 and .attributes_restored] | all')" = true ] ||
    fail "dervane's cleanings do not say the fragments restored and the attributes put back"

# ---- the seam builds: a failed write, times that cannot be put back ---------
if [ -x "$bin/quarnel_seam" ] && [ -x "$bin/dervane_seam" ]; then
    rm -rf T && cp -a pristine T
    FAULT_PLAN=write:1:fail check quarnel_write 1 quarnel_seam --json -c T/A.EXE
    FAULT_PLAN=write:1:fail check dervane_write 1 dervane_seam --json T/A.EXE /AUTOCLEAN
    for p in quarnel dervane; do
        reason=$(field ${p}_write '.[] | select(.type == "cleaning") | .reason')
        case $reason in
        *"Input/output error"*) ;;
        *) fail "$p: a failed write does not give the system's reason: $reason" ;;
        esac
    done
    FAULT_PLAN=set_time:1:fail:repeat check dervane_times 0 dervane_seam --json T/A.EXE /AUTOCLEAN
    [ "$(field dervane_times '.[] | select(.type == "cleaning") | "\(.outcome) \(.attributes_restored)"')" = "cleaned false" ] ||
        fail "dervane: times that could not be put back are not said: $(cat dervane_times.jsonl)"
fi

# ---- as another user: a directory that cannot be searched, a file of another
# owner cleaned (its times cannot be put back) ---------------------------------
if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null && id nobody > /dev/null 2>&1 &&
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$bin/quarnel" --version > /dev/null 2>&1; then
    as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
    chmod 755 "$work"
    mkdir -p shut open
    cp pristine/A.EXE shut/ && chmod 600 shut
    rm -rf T && cp -a pristine T && chmod 777 T && chmod 666 T/A.EXE && touch -d '2001-02-03 04:05:06' T/A.EXE
    for p in quarnel dervane; do
        as_nobody "$bin/$p" --json shut < /dev/null > ${p}_shut.jsonl 2> /dev/null
        [ "$(field ${p}_shut 'map(select(.type == "error") | "\(.path) \(.error)") | join(",")')" = "shut cannot_read_directory" ] ||
            fail "$p: a typed directory that cannot be searched: $(cat ${p}_shut.jsonl)"
    done
    as_nobody "$bin/dervane" --json T/A.EXE /AUTOCLEAN < /dev/null > dervane_owner.jsonl 2> /dev/null
    [ "$(field dervane_owner '.[] | select(.type == "cleaning") | "\(.outcome) \(.attributes_restored)"')" = "cleaned false" ] ||
        fail "dervane: a file of another owner cleaned with its time lost is not said: $(cat dervane_owner.jsonl)"
fi

# ---- a file cleaned inside a FAT and an ext4 image: the record names the ----
# image and the file's address there, and the address leads to the cleaned
# bytes (the image read at first_byte_offset; for ext4 the inode through
# debugfs), while a file of the host has no such field.
mkdir -p E && cp pristine/A.EXE E/A.EXE
for p in quarnel dervane; do
    if [ $p = quarnel ]; then args=(-s -a -c); auto=(); else args=(); auto=(/AUTOCLEAN); fi
    rm -f fat.img ext.img
    mkfs.vfat -C fat.img 2048 > /dev/null && mcopy -i fat.img pristine/A.EXE ::/A.EXE || exit 1
    mke2fs -q -t ext4 -d E ext.img 4M > /dev/null 2>&1 || exit 1
    for img in fat ext; do
        check ${p}_$img 0 $p --json "${args[@]}" $img.img "${auto[@]}"
        rec=$(field ${p}_$img '.[] | select(.type == "cleaning")')
        [ "$(jq -r '"\(.outcome) \(.container.image) \(.container.inside)"' <<< "$rec")" = "cleaned $img.img /A.EXE" ] ||
            fail "$p: the cleaning in $img.img does not name its image: $rec"
        offset=$(jq -r .container.first_byte_offset <<< "$rec")
        rm -f got.exe
        if [ $img = fat ]; then mcopy -n -i fat.img ::/A.EXE got.exe
        else debugfs -R "dump <$(jq -r .container.record <<< "$rec")> got.exe" ext.img > /dev/null 2>&1; fi
        [ "$(jq -r .sha256_after <<< "$rec")" = "$(sha256sum < got.exe | cut -c1-64)" ] ||
            fail "$p: the file at the record's address in $img.img is not the cleaned one: $rec"
        cmp -s -n 512 <(tail -c +$((offset + 1)) $img.img) got.exe ||
            fail "$p: the image at first_byte_offset does not hold the cleaned file's first bytes: $rec"
    done
    [ "$(field ${p}_clean '[.[] | select(.type == "cleaning") | has("container")] | any')" = false ] ||
        fail "$p: a cleaning on the host names a container"
done

# ---- every record type written by both programs -----------------------------
for p in quarnel dervane; do
    for t in begin infected cleaning clean skipped error totals totals_interrupted; do
        case " $seen " in *" $p:$t "*) ;; *) fail "$p wrote no $t record" ;; esac
    done
done

[ $faults = 0 ] && echo "the reports hold to their schema"
[ $faults = 0 ]
