-- The fleet's questions, against the tables that
-- `vyrbinlog schema --clickhouse --database fleet bench/fleet.schema` makes;
-- bench/fleet_load.py runs these where docs/fleet.md does not give a query
-- of the same name (a ```sql block after <!-- fleet-query: NAME -->).

-- fleet-query: records_per_type
SELECT device, type, name, count() AS records
FROM fleet.records
GROUP BY device, type, name
ORDER BY device, type;

-- fleet-query: boots_per_day
-- Each boot on the day of its first record.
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
