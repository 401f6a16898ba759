-- The fleet's questions, against the tables that
-- `vyrbinlog schema --clickhouse --database fleet bench/fleet.schema` makes.
-- bench/fleet_load.py times the queries of docs/fleet.md (a ```sql block
-- after <!-- fleet-query: NAME -->) and, for a name the page lacks, the one
-- here; and the variants at the end, for comparison.

-- fleet-query: records_per_type
SELECT device, type, name, count() AS records
FROM fleet.records
GROUP BY device, type, name
ORDER BY device, type;

-- fleet-query: boots_per_day
SELECT device, toDate(first) AS day, count() AS boots
FROM (SELECT device, boot, min(utc) AS first FROM fleet.records GROUP BY device, boot)
GROUP BY device, day
ORDER BY device, day;

-- fleet-query: last_reading
SELECT device, sensor, argMax(celsius, utc_ms) AS celsius, max(utc) AS at
FROM fleet.temp
GROUP BY device, sensor
ORDER BY device, sensor;

-- fleet-query: faults_per_firmware
-- Each fault with the firmware of its boot's boot record.
SELECT firmware, count() AS faults
FROM fleet.fault
ANY INNER JOIN (SELECT device, boot, any(firmware) AS firmware FROM fleet.boot GROUP BY device, boot)
USING (device, boot)
GROUP BY firmware
ORDER BY firmware;

-- fleet-query: damage_per_device
SELECT device, count() AS regions, sum(length) AS bytes
FROM fleet.damage
GROUP BY device
ORDER BY device;

-- Variants. ClickHouse 18.16 groups by a key of several columns one of
-- which is a String through a serialized copy of each row's key, three to
-- four times slower than by fixed-width keys or a single String: here the
-- String of such a key is grouped by its 64-bit hash (cityHash64) and read
-- back with any(). Two different devices (or boots) would have to have the
-- same hash to be counted together: about one chance in 10^13 for a fleet
-- of 10,000 devices. No FINAL (the bench merges the tables first).

-- fleet-query: records_per_type_hashed
SELECT any(device) AS dev, type, count() AS records
FROM fleet.records
GROUP BY cityHash64(device) AS device_hash, type
ORDER BY dev, type;

-- fleet-query: boots_per_day_hashed
-- Each boot on the day of its first record.
SELECT dev, toDate(first) AS day, count() AS boots
FROM (SELECT any(device) AS dev, min(utc) AS first FROM fleet.records GROUP BY cityHash64(device, boot))
GROUP BY dev, day
ORDER BY dev, day;

-- fleet-query: last_reading_one_key
-- The latest temperature of each device, and when.
SELECT device, argMax(celsius, utc_ms) AS celsius, max(utc_ms) AS at_ms
FROM fleet.temp
GROUP BY device
ORDER BY device;
