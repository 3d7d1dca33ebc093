#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, in the byte formats that the
targets decode (see the head of each fuzz_*.cpp). The seeds are the real
cases: every command of the command table and its near misses, the
configurations the host hands over, and whole poll cycles.

    fuzz/make_seeds.py            rewrites fuzz/corpus/<target>/
"""
import json
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Index of each code in kCodes (fuzz/harness.h).
CODE = {100: 0, 102: 1, 106: 2, 110: 3, 310: 4, 320: 5, 0: 6, -1: 7, 1: 8, 101: 11, 311: 20, 321: 22}


def ioctl(code, payload=b"", out_len=4, in_rule=0, in_param=0, in_off=0, out_off=0, out_null=False,
          state=0, written=0, base=0, raw_code=None):
    if isinstance(payload, (dict, list)):
        payload = json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode()
    elif isinstance(payload, str):
        payload = payload.encode()
    head = bytes([
        0xFF if raw_code is not None else CODE[code],
        in_rule,
        in_param,
        out_len & 0xFF,
        in_off | (out_off << 3) | (0x40 if out_null else 0),
        state | (written << 3) | (base << 6),
    ])
    if raw_code is not None:
        head += struct.pack("<i", raw_code)
    return head + payload


NULL_IN, ZERO_LEN, NEG_LEN, PREFIX = 4, 3, 2, 1

IOCTL = {
    "plain_100_null_in": ioctl(100, in_rule=ZERO_LEN | NULL_IN),
    "plain_102": ioctl(102, b"ignored"),
    "plain_106_25": ioctl(106, struct.pack("<H", 25)),
    "plain_106_tenfold_above_int16": ioctl(106, struct.pack("<H", 3277)),
    "plain_110_tenfold_beyond_16_bits": ioctl(110, struct.pack("<H", 6554)),
    "plain_110_three_bytes": ioctl(110, b"\x19\x00\x00"),
    "plain_106_one_byte_unaligned": ioctl(106, b"\x19", in_off=3),
    "plain_110_two_bytes_unaligned": ioctl(110, struct.pack("<H", 21), in_off=1, out_off=5),
    "setpoint_26_21": ioctl(310, {"signal_id": "6016A2101001", "SetValue": "21"}),
    "setpoint_26_fraction_out8_unaligned": ioctl(310, {"signal_id": "150800310010", "SetValue": "23.5"},
                                                 out_len=8, out_off=3),
    "setpoint_29_negative": ioctl(310, {"signal_id": "150800340010", "SetValue": "-5"}),
    "setpoint_29_letters": ioctl(310, {"signal_id": "150800340010", "SetValue": "abc"}),
    "setpoint_26_number": ioctl(310, {"signal_id": "6016A2101001", "SetValue": 25}),
    "setpoint_26_above_int16": ioctl(310, {"signal_id": "6016A2101001", "SetValue": "3277"}),
    "setpoint_26_overflow": ioctl(310, {"signal_id": "6016A2101001", "SetValue": "99999999999"}),
    "setpoint_without_value": ioctl(310, {"signal_id": "150800310010"}),
    "setpoint_null_value": ioctl(310, {"signal_id": "150800310010", "SetValue": None}),
    "setpoint_value_object": ioctl(310, {"signal_id": "150800310010", "SetValue": {"v": 1}}),
    "setpoint_id_array": ioctl(310, {"signal_id": ["6016A2101001"], "SetValue": "1"}),
    "setpoint_id_lower_case": ioctl(310, {"signal_id": "6016a2101001", "SetValue": "1"}),
    "setpoint_id_spaces": ioctl(310, {"signal_id": " 6016A2101001", "SetValue": "1"}),
    "setpoint_coil_id": ioctl(310, {"signal_id": "140800300010", "SetValue": "1"}),
    "setpoint_empty_id": ioctl(310, {"signal_id": "", "SetValue": "1"}),
    "setpoint_root_array": ioctl(310, [{"signal_id": "6016A2101001", "SetValue": "1"}]),
    "setpoint_root_string": ioctl(310, '"6016A2101001"'),
    "setpoint_truncated_text": ioctl(310, {"signal_id": "6016A2101001", "SetValue": "21"}, in_rule=PREFIX,
                                     in_param=20),
    "setpoint_null_in_positive_len": ioctl(310, {"signal_id": "6016A2101001", "SetValue": "21"},
                                           in_rule=NULL_IN),
    "setpoint_deep_nesting": ioctl(310, "[" * 1100 + "]" * 1100),
    "setpoint_no_room_state_2": ioctl(310, {"signal_id": "6016A2101001", "SetValue": "21"}, out_len=3,
                                      state=2, written=2),
    "coil_off": ioctl(320, {"signal_id": "140800280010"}),
    "coil_on_out2": ioctl(320, {"signal_id": "140800300010"}, out_len=2),
    "coil_on_comments": ioctl(320, '/* on */ {"signal_id":"140800300010"} // unit switch'),
    "coil_setpoint_id": ioctl(320, {"signal_id": "150800340010", "SetValue": "1"}),
    "coil_not_parsing": ioctl(320, '{"signal_id":'),
    "coil_empty_text": ioctl(320, in_rule=ZERO_LEN),
    "coil_negative_len": ioctl(320, {"signal_id": "140800300010"}, in_rule=NEG_LEN, in_param=0),
    "coil_null_out": ioctl(320, {"signal_id": "140800280010"}, out_len=8, out_null=True),
    "unknown_0_out8": ioctl(0, out_len=8),
    "unknown_101_out0": ioctl(101, out_len=0, written=1),
    "unknown_311_out3": ioctl(311, out_len=3, written=1),
    "unknown_321_out_negative": ioctl(321, out_len=-4, written=1),
    "unknown_minus1_null_out": ioctl(-1, out_len=16, out_null=True),
    "unknown_raw_code_out_int_max": ioctl(None, out_len=127, raw_code=0x7FFF0000),
    "unknown_out_int_min": ioctl(1, out_len=-128, out_off=7),
}

INIT = {
    "mode3_one_point": {"appSetting": {"b_mode": "3"},
                        "thresholdSetting": {"OrvaneKelvra_0": {"SignalName": "x", "NMAlarmID": "1", "ID": "2",
                                                                "SignalNumber": "3"}}},
    "mode3_points_of_every_kind": {"appSetting": {"b_mode": "3"},
                                   "thresholdSetting": {"OrvaneKelvra_0": {}, "OrvaneKelvra_1": 7,
                                                        "OrvaneKelvra_2": "text",
                                                        "温度": {"SignalName": "回风温度", "ID": None,
                                                               "NMAlarmID": "", "SignalNumber": 12}}},
    "mode3_members_without_text": {"appSetting": {"b_mode": "3"},
                                   "thresholdSetting": {"OrvaneKelvra_2": {"SignalName": ["a"], "NMAlarmID": {},
                                                                           "ID": [1], "SignalNumber": {"n": 1}}}},
    "mode3_threshold_array": {"appSetting": {"b_mode": "3"}, "thresholdSetting": [1, 2]},
    "mode3_threshold_null": {"appSetting": {"b_mode": "3"}, "thresholdSetting": None},
    "mode3_number": {"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"ID": 1.5}}},
    "mode0": {"appSetting": {"b_mode": "0"}},
    "mode2": {"appSetting": {"b_mode": "2"}},
    "mode_leading_digits": {"appSetting": {"b_mode": "3abc"}},
    "mode_letters": {"appSetting": {"b_mode": "abc"}},
    "mode_overflow": {"appSetting": {"b_mode": "-99999999999"}},
    "mode_true": {"appSetting": {"b_mode": True}},
    "mode_object": {"appSetting": {"b_mode": {"v": "3"}}},
    "app_setting_string": {"appSetting": "3"},
    "app_setting_array": {"appSetting": [{"b_mode": "3"}]},
    "empty": {},
    "root_array": [{"appSetting": {"b_mode": "0"}}],
    "root_string": "3",
    "root_null": None,
}


def regs(*values):
    return b"".join(struct.pack("<H", v & 0xFFFF) for v in values)


def cycle(base=100, inputs=None):
    """A whole poll cycle through op 1 (answer the pending step)."""
    bits = bytes(inputs if inputs is not None else [0] * 65)
    return (b"\x00" + b"\x01" + regs(*range(base, base + 20)) + b"\x01" + regs(*range(base + 20, base + 30)) +
            b"\x01" + regs(*range(base + 47, base + 54)) + b"\x01" + bits)


def mode(index):
    return bytes([5, index])


def command(code, payload=b"", out_len=4):
    if isinstance(payload, dict):
        payload = json.dumps(payload, separators=(",", ":")).encode()
    return bytes([3, CODE[code], len(payload)]) + payload + bytes([out_len & 0xFF])


def cache(form, data=b"", length=None):
    out = bytes([4, form])
    if length is not None:
        out += bytes([length])
    return out + data


RECORD = bytes((0x10 + 7 * i) % 256 for i in range(150))
ALARMS_ON = bytes(1 if i % 3 == 0 else 0 for i in range(65))

SEQUENCE = {
    "one_cycle": cycle(),
    "mode0_cycle_with_alarms": mode(0) + cycle(inputs=ALARMS_ON),
    "mode3_config_then_cycle": mode(34) + cycle(),
    "cycle_repeated_last_answer": cycle() + b"\x01" + ALARMS_ON,
    "command_mid_cycle_drops_answer": (b"\x00\x01" + regs(*range(20)) +
                                       command(320, {"signal_id": "140800300010"}) +
                                       b"\x01" + regs(*range(10)) + cycle(500)),
    "setpoint_mid_cycle": (b"\x00\x01" + regs(*range(20)) + b"\x01" + regs(*range(10)) +
                           command(310, {"signal_id": "6016A2101001", "SetValue": "21"}) + cycle(7)),
    "plain_commands_between_cycles": (cycle() + command(100) + command(102) + command(106, b"\x19\x00") +
                                      command(110, b"\x1a\x00") + command(0, out_len=8) + cycle(9)),
    # The answer of 2**32-1 registers comes last: the host's table takes 125
    # of them, which would swallow any event after it.
    "answers_that_fit_no_step": (b"\x00" + b"\x02\x01\x13" + regs(*range(19)) + b"\x02\x00\x41" + bytes(65) +
                                 cycle() + b"\x00\x02\x01\xff\xff\xff\xff\xff" + regs(*range(125))),
    "late_answer_after_refresh": b"\x00\x01" + regs(*range(20)) + b"\x00\x01" + regs(*range(20, 40)),
    "cached_record_mode4": mode(4) + cache(0, RECORD),
    "cached_record_as_text": cache(4, RECORD) + cycle(),
    "cached_records_refused": cache(1) + cache(3) + cache(2, RECORD[:149], 149) + cache(5, bytes(151 - 150), 1),
    "data_id_then_config_then_cache": b"\x07\x02\x01\x00\x00" + mode(1) + cycle() + cache(0, RECORD) +
                                       mode(30) + cycle(),
    "rules_pile_up_until_a_cycle": b"\x08\x03" + b"\x00\x01" + regs(*range(20)) + b"\x08\x07" + cycle(),
    "checks_report_due": b"\x09\x07\x10" + mode(5) + cycle() + b"\x09\x08" + cycle(),
    "config_text_then_cycles": (bytes([6, 29]) + b'{"appSetting":{"b_mode":"0"}}' + cycle() + cycle()),
    "config_text_not_parsing": bytes([6, 5]) + b'{"app' + cycle(),
}


# A listing's header as orvane-host history --csv writes it.
CSV_HEADER = ("id,time,data_id,stamp," + ",".join("r%d" % a for a in list(range(30)) + list(range(47, 54))) + "," +
              ",".join("di%d" % i for i in range(34, 99)) + ",alarms_on,problem\n")
CSV_ROW = ("1,2026-12-18T12:00:00,258,2026-12-18T12:00:00," + ",".join(["0"] * 37) + "," + ",".join(["0"] * 65) +
           ",,\n")
CSV = {
    "listing": (CSV_HEADER + CSV_ROW + CSV_ROW.replace("12:00:00", "12:00:01")).encode(),
    "edited": b"time,data_id,r1,r26,di60\n2026-12-18T12:00:00,258,235,230,0\n2026-12-18T12:00:30,258,270,,1\n",
    "crlf_and_blank_lines": b"time,data_id,r1\r\n\r\n2026-12-18T12:00:00,258,1\r\n,,\r\n\r\n2026-12-18T12:00:01,259,2\r\n",
    "quoted_line_break": b'time,data_id,alarms_on,r1\n2026-12-18T12:00:00,258,"a\nb",7\n"2026-12-18T12:00:01",1,"",8\n',
    "byte_order_mark": b"\xef\xbb\xbftime,data_id\n2026-12-18T12:00:00,4294967295\n",
    "problem_row": b"time,data_id,problem,r2\n2026-12-18T12:00:00,258,149 bytes,\n2026-12-18T12:00:01,258,,480\n",
    "bad_cell": b"time,data_id,r2\n2026-12-18T12:00:00,258,48.0\n",
    "short_row": b"time,data_id,r2\n\n\n2026-12-18T12:00:00,258\n",
    "unknown_column": b"time,data_id,humidity\n",
    "open_quote": b'time,data_id\n"2026-12-18T12:00:00,258\n',
}

JSON_FILES = {
    "alarm_demo": open(os.path.join(HERE, "..", "sim", "scenarios", "alarm-demo.json"), "rb").read(),
    "two_units": open(os.path.join(HERE, "..", "desk", "examples", "two-units.json"), "rb").read(),
    "every_member": (b'{"units": [{"slave": 1, "data_id": 258, "registers": {"1": 235, "26": 230}, "inputs": {"60": 0},'
                     b' "coil": 1, "config": {"appSetting": {"b_mode": "0"}},'
                     b' "changes": [{"at": 2.0, "input": 60, "value": 1},'
                     b' {"at": 1.0, "register": 1, "step": 5, "every": 1.0, "until": 30},'
                     b' {"at": 8.0, "coil": 41, "value": 0}],'
                     b' "faults": [{"kind": "no-answer", "every": 7}, {"kind": "delay", "every": 5, "ms": 1500},'
                     b' {"kind": "exception", "from": 10, "to": 12, "code": 4}]}]}'),
    "comments": b'// a bench\n{"units": [/* one */ {"slave": 247}]}\n',
    "zero_byte_then_junk": b'{"units": [{"slave": 1}]}\x00junk',
    "slave_twice": b'{"units": [{"slave": 1}, {"slave": 1}]}',
    "control_in_key": b'{"units": [{"slave": 1, "re\\ngisters": {}}]}',
}


def history_filter(given, *fields):
    return bytes([given]) + "\n".join(fields).encode()


HISTORY_FILTER = {
    "nothing": history_filter(0),
    "data_id": history_filter(1, "258"),
    "largest_data_id": history_filter(1, "4294967295"),
    "zeros_before_data_id": history_filter(1, "000258"),
    "past_largest": history_filter(1, "4294967296"),
    "day": history_filter(6, "", "2026-12-18", "2026-12-18"),
    "leap_second": history_filter(7, "258", "2026-12-18T23:59:60", "2026-12-19"),
    "backwards": history_filter(6, "", "2026-12-19", "2026-12-18"),
    "leap_day": history_filter(2, "", "2024-02-29"),
    "no_leap_day": history_filter(4, "", "", "2026-02-29"),
    "maps": history_filter(8, "258=1,259=247"),
    "maps_refused": history_filter(9, "258=248,=1"),
}


# A rule byte (bit 0: a port alone is taken, bit 1: port 0 is taken), then the text.
CONNECT, PORT_ALONE, LISTEN = 0, 1, 3
ADDRESS = {
    "name": bytes([CONNECT]) + b"localhost:5020",
    "ipv4": bytes([CONNECT]) + b"127.0.0.1:502",
    "ipv6": bytes([CONNECT]) + b"[::1]:502",
    "ipv6_zone": bytes([CONNECT]) + b"[fe80::1%eth0]:502",
    "ipv4_in_ipv6": bytes([LISTEN]) + b"[::ffff:127.0.0.1]:0",
    "port_alone": bytes([PORT_ALONE]) + b"8080",
    "port_zero_alone": bytes([LISTEN]) + b"0",
    "bracket_in_brackets": bytes([CONNECT]) + b"[[]:4",
    "name_in_brackets": bytes([LISTEN]) + b"[localhost]:8080",
    "ipv6_without_brackets": bytes([CONNECT]) + b"::1:5020",
    "leading_zero": bytes([CONNECT]) + b"h:0040877",
    "port_too_high": bytes([CONNECT]) + b"h:65536",
    "line_break": bytes([CONNECT]) + b"h\n:502",
}

# fuzz_history_reader: flags, filter, row count, rows, steps (see its head).
ID_INTEGER, ID_DESC, WITHOUT_ROWID = 1, 2, 3
LOOSE, UNTYPED, FOREIGN, OTHER_VERSION, LOG_WITHOUT_INDEX, MANY = 4, 8, 16, 32, 64, 128
NEXT, SKIM, SKIM_READ, SKIP, REWIND = 0, 2, 10, 3, 4


def stored(time_kind=0, data_id_kind=0, record_kind=0, id=None, time=b"", data_id=b"\x01", record=b"\x07"):
    kind = time_kind | (data_id_kind << 3) | (0x40 if id is not None else 0)
    out = bytes([kind, record_kind])
    if id is not None:
        out += struct.pack("<b", id) if -128 <= id <= 127 else bytes([0x7F if id > 0 else 0x80])
    return out + time + data_id + record


def history(flags, rows, steps=(), data_id=None):
    filt = 0x80 | data_id if data_id is not None else 0
    return bytes([flags, filt, len(rows)]) + b"".join(rows) + bytes(steps)


HOST_ROWS = [stored(data_id=bytes([i % 2]), record=bytes([i + 1])) for i in range(5)]
WALK = [NEXT, SKIM, SKIM_READ, SKIP, 0, NEXT, REWIND, SKIP, 0xFE, NEXT]
HISTORY_READER = {
    "as_a_host_writes": history(0, HOST_ROWS, WALK),
    "one_data_id": history(0, HOST_ROWS, WALK, data_id=1),
    "ids_at_and_below_zero": history(0, [stored(id=i, record=bytes([i & 0xFF])) for i in (-3, -2, -1, 0)], WALK),
    "ids_at_the_ends": history(0, [stored(id=200), stored(id=-200), stored(id=5)], WALK),
    "wrong_sizes": history(0, [stored(), stored(record_kind=2, record=b"\x95"), stored(record_kind=3), stored()], WALK),
    "null_record_loose": history(LOOSE, [stored(), stored(record_kind=3), stored()], WALK),
    "times_backwards": history(0, [stored(), stored(time_kind=2, time=b"\x05"), stored(), stored(time_kind=1)],
                               [SKIP, 1, NEXT, NEXT, SKIP, 0xFF, SKIP, 3, NEXT]),
    "time_not_a_time": history(0, [stored(), stored(time_kind=3, time=b"\x09yesterday")]),
    "time_as_number": history(LOOSE | UNTYPED, [stored(time_kind=5)]),
    "negative_data_id": history(0, [stored(), stored(data_id_kind=3, data_id=b"\xff" * 8)]),
    "data_id_abc": history(UNTYPED, [stored(data_id_kind=4, data_id=b"\x01")]),
    "data_id_2_64": history(0, [stored(data_id_kind=5, data_id=b"\x01")]),
    "text_record": history(0, [stored(), stored(record_kind=4)]),
    "integer_record": history(UNTYPED, [stored(record_kind=5)]),
    "id_not_the_row_id": history(ID_INTEGER | LOOSE, [stored(), stored(id=1), stored()], WALK),
    "id_desc": history(ID_DESC, HOST_ROWS, WALK),
    "without_rowid": history(WITHOUT_ROWID, [stored(id=i) for i in range(3)], WALK),
    "another_program": history(FOREIGN, HOST_ROWS),
    "another_version": history(OTHER_VERSION, HOST_ROWS),
    "log_without_index": history(LOG_WITHOUT_INDEX, HOST_ROWS, WALK),
    "more_than_a_batch": history(MANY, HOST_ROWS, [NEXT, SKIP, 0, SKIP, 0xFE, REWIND, SKIP, 4, NEXT, NEXT]),
    "more_than_a_batch_logged": history(MANY | LOG_WITHOUT_INDEX, HOST_ROWS, [SKIP, 2, NEXT, REWIND, NEXT]),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        if not isinstance(data, bytes):
            data = json.dumps(data, ensure_ascii=False).encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("fuzz_ioctl", IOCTL)
    write("fuzz_init_setting", INIT)
    write("fuzz_sequence", SEQUENCE)
    write("fuzz_csv_records", CSV)
    write("fuzz_json_files", JSON_FILES)
    write("fuzz_history_filter", HISTORY_FILTER)
    write("fuzz_address", ADDRESS)
    write("fuzz_history_reader", HISTORY_READER)
