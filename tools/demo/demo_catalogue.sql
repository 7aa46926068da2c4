-- The demo telemetry database: a few measuring points of a gas network, their
-- channels, the parameters of each channel kind, and empty archive tables that
-- make-demo-db.sh fills with some days of history.
CREATE TABLE POINTNAMES (ID_POINT INTEGER NOT NULL, NAME VARCHAR(200));
CREATE TABLE CHANNAMES (ID_CHAN INTEGER NOT NULL, CHANKIND INTEGER, CHANNAME VARCHAR(200), ID_POINT INTEGER NOT NULL);
CREATE TABLE CHANKINDS (ID_CHANKIDS INTEGER NOT NULL, NAME VARCHAR(200));
CREATE TABLE OZARHIV (NPOINT INTEGER NOT NULL, CHAN INTEGER NOT NULL, DDATE TIMESTAMP NOT NULL, VAL DOUBLE PRECISION);
CREATE TABLE HARHIV (NPOINT INTEGER NOT NULL, CHAN INTEGER NOT NULL, DDATE TIMESTAMP NOT NULL, VAL DOUBLE PRECISION);
CREATE INDEX OZARHIV_POINT_CHAN_DATE ON OZARHIV (NPOINT, CHAN, DDATE);
CREATE INDEX HARHIV_POINT_CHAN_DATE ON HARHIV (NPOINT, CHAN, DDATE);

-- The full stop in "Т.1" is dropped by the server: the point is served as "Т1".
INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES
  (1, 'ГРС Северная'),
  (2, 'ГРП Южный'),
  (3, 'Узел учёта Т.1'),
  (4, 'Котельная 3');

-- A channel has one value column (OZARHIV and HARHIV rows are per point and
-- channel), so every parameter of a kind would show the same value: each kind
-- has one parameter. Kind 1: a pressure line; kind 2: a flow meter; kind 3: a
-- power input; kind 4: a temperature sensor.
INSERT INTO CHANKINDS (ID_CHANKIDS, NAME) VALUES
  (1, 'Давление'),
  (2, 'Расход'),
  (3, 'Напряжение'),
  (4, 'Температура');

INSERT INTO CHANNAMES (ID_CHAN, CHANKIND, CHANNAME, ID_POINT) VALUES
  (1, 1, 'Линия 1', 1),
  (2, 1, 'Линия 2', 1),
  (3, 2, 'Узел учёта', 1),
  (4, 4, 'Газ на выходе', 1),
  (1, 1, 'Вход', 2),
  (2, 1, 'Выход', 2),
  (1, 2, '', 3),
  (1, 3, 'Ввод', 4),
  (2, 4, 'Котёл 1', 4);

-- The level around which each channel's values move, by kind.
CREATE TABLE DEMO_LEVELS (CHANKIND INTEGER NOT NULL, BASE DOUBLE PRECISION, AMPLITUDE DOUBLE PRECISION);
INSERT INTO DEMO_LEVELS (CHANKIND, BASE, AMPLITUDE) VALUES (1, 5.4, 0.6), (2, 1250.0, 180.0), (3, 228.0, 6.0),
  (4, 65.0, 8.0);
