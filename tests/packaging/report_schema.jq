# The report schema of docs/report-format.md as a jq check: run with
# `jq -n -r -f report_schema.jq < report.jsonl`. Prints one line for each
# fault found (nothing when the whole report holds to the schema): a record
# of an unknown type, a field missing, one that the type does not have, a
# value of the wrong kind or not among those listed, a report that does not
# begin with "begin" or end with "totals".

def nonneg: type == "number" and . >= 0 and . == floor;
def text: type == "string";
def hex64: text and test("^[0-9a-f]{64}$");

def fields:
  {
    "begin":    {required: ["type", "program", "version", "schema", "arguments", "started"], optional: []},
    "infected": {required: ["type", "path"], optional: ["path_b64", "size", "version"]},
    "cleaning": {required: ["type", "path", "outcome", "written"],
                 optional: ["path_b64", "reason", "sha256_before", "sha256_after", "fragments_restored",
                            "attributes_restored", "container", "written_to", "written_to_b64", "backup",
                            "backup_b64"]},
    "clean":    {required: ["type", "path"], optional: ["path_b64", "size"]},
    "skipped":  {required: ["type", "path", "reason", "message"], optional: ["path_b64"]},
    "error":    {required: ["type", "path", "error", "message"], optional: ["path_b64"]},
    "totals":   {required: ["type", "scanned", "processed", "infected", "cleaned", "errors", "status"],
                 optional: ["interrupted"]}
  };

def outcomes: ["cleaned", "not_cleaned", "write_error"];
def errors: ["no_such_path", "not_a_file", "cannot_read_list", "cannot_open", "cannot_read_directory",
             "cannot_read", "nested_too_deep", "insufficient_memory", "write_error"];
def skip_reasons: ["cannot_open", "cannot_read", "nested_too_deep"];

# The faults of one record, each as a text.
def record_faults:
  . as $r
  | if ($r | type) != "object" then "not an object: \($r | tojson)"
    elif (fields | has($r.type | tostring)) | not then "unknown type: \($r | tojson)"
    else
      fields[$r.type] as $f
      | ($f.required[] | select(. as $k | $r | has($k) | not) | "\($r.type): \(.) missing: \($r | tojson)"),
        ($r | keys_unsorted[] | select(. as $k | ($f.required + $f.optional) | index($k) | not)
            | "\($r.type): field \(.) is not in the schema: \($r | tojson)"),
        (if $r.type == "begin" then
           (if ($r.program | IN("quarnel", "dervane")) | not then "begin: program \($r.program)" else empty end),
           (if ($r.version | text) | not then "begin: version" else empty end),
           (if $r.schema != 1 then "begin: schema \($r.schema)" else empty end),
           (if ($r.arguments | type) != "array" or ($r.arguments | all(text) | not) then "begin: arguments"
            else empty end),
           (if ($r.started | text and test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")) | not
            then "begin: started \($r.started)" else empty end)
         else empty end),
        (if $r | has("path") then (if ($r.path | text) | not then "\($r.type): path" else empty end) else empty end),
        (if $r | has("path_b64") then
           (if ($r.path_b64 | text and test("^[A-Za-z0-9+/]*=*$")) | not then "\($r.type): path_b64" else empty end)
         else empty end),
        (if $r | has("size") then (if ($r.size | nonneg) | not then "\($r.type): size \($r.size)" else empty end)
         else empty end),
        (if $r.type == "infected" and ($r | has("version")) then
           (if ($r.version | text and test("^[0-9]+\\.[0-9]+$")) | not then "infected: version \($r.version)"
            else empty end)
         else empty end),
        (if $r.type == "cleaning" then
           (if ($r.outcome | IN(outcomes[])) | not then "cleaning: outcome \($r.outcome)" else empty end),
           (if $r.outcome == "cleaned" and ($r | has("reason")) then "cleaning: a reason for a cleaned file"
            else empty end),
           (if $r.outcome != "cleaned" and (($r.reason | text) | not) then "cleaning: no reason" else empty end),
           (if $r.outcome != "cleaned" and ($r.written != []) then "cleaning: ranges left by a failed cleaning"
            else empty end),
           (["sha256_before", "sha256_after"][] as $k
            | if ($r | has($k)) and (($r[$k] | hex64) | not) then "cleaning: \($k) \($r[$k])" else empty end),
           (if ($r.written | type) != "array"
                or ($r.written | all(type == "array" and length == 2 and (.[0] | nonneg) and (.[1] | nonneg)
                                     and .[1] > 0) | not)
            then "cleaning: written \($r.written | tojson)" else empty end),
           (if ($r | has("fragments_restored")) and (($r.fragments_restored | nonneg) | not)
            then "cleaning: fragments_restored" else empty end),
           (if ($r | has("attributes_restored")) and ($r.attributes_restored | type) != "boolean"
            then "cleaning: attributes_restored" else empty end),
           ((["written_to", "backup"][] | select(. as $k | $r | has($k))) as $k
            | if (($r[$k] | text) | not) or $r[$k] == "" then "cleaning: \($k) \($r[$k] | tojson)"
              elif $r.outcome != "cleaned" and $k == "written_to" then "cleaning: written_to for a file not cleaned"
              else empty end),
           (if ($r | has("container")) then
              ($r.container as $c
               | if ($c | type) != "object" or (($c.image | text) | not) or (($c.inside | text) | not)
                    or ($c | keys - ["image", "inside", "volume", "record", "first_byte_offset"] != [])
                    or ([$c.volume, $c.record, $c.first_byte_offset][] | select(. != null and (nonneg | not)))
                       != null
                 then "cleaning: container \($c | tojson)" else empty end)
            else empty end)
         else empty end),
        (if $r.type == "error" then
           (if ($r.error | IN(errors[])) | not then "error: value \($r.error)" else empty end),
           (if ($r.message | text) | not then "error: message" else empty end)
         else empty end),
        (if $r.type == "skipped" then
           (if ($r.reason | IN(skip_reasons[])) | not then "skipped: reason \($r.reason)" else empty end),
           (if ($r.message | text) | not then "skipped: message" else empty end)
         else empty end),
        (if $r.type == "totals" then
           (["scanned", "processed", "infected", "cleaned", "errors"][] as $k
            | if ($r[$k] | nonneg) | not then "totals: \($k)" else empty end),
           (if $r.scanned != $r.processed then "totals: scanned and processed differ" else empty end),
           (if ($r.status | nonneg) | not then "totals: status" else empty end),
           (if ($r | has("interrupted")) and (($r.interrupted | text and test("^SIG[A-Z0-9]+$")) | not)
            then "totals: interrupted \($r.interrupted)" else empty end)
         else empty end)
    end;

[inputs] as $all
| if ($all | length) == 0 then "no records"
  else
    (if $all[0].type != "begin" then "the first record is not begin" else empty end),
    (if $all[-1].type != "totals" then "the last record is not totals" else empty end),
    (if ($all | map(select(.type == "begin")) | length) != 1 then "not one begin record" else empty end),
    (if ($all | map(select(.type == "totals")) | length) != 1 then "not one totals record" else empty end),
    ($all[] | record_faults)
  end
