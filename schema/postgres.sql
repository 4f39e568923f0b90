-- The student hours database as the program reads it (PostgreSQL 15 or later,
-- built with ICU, as Debian's is).
--
-- Run it once as the database's owner (psql -d ssc -f schema/postgres.sql);
-- quilmaro-import runs it itself when a table is missing. Every statement may
-- run again: nothing that exists is changed, but for the column added below
-- to a table made without it.
--
-- The institution names sort as the institution's Access database sorts them
-- (the SQLite schema's access_general): the ICU root collation ("und"; its
-- default strength is the third level) compares letters without regard to
-- case or accents first, accents breaking ties (from the start of the text),
-- then case, small letters first; blanks and punctuation sort before digits
-- and digits before letters. It is deterministic, so names that ICU holds
-- equal still sort by their bytes, as they do on SQLite. Two differences:
-- Access skips hyphens and apostrophes at the first level, ICU sorts them
-- before the letters ("Co-op" before "Coa"); symbols such as "°" sort before
-- the digits here, after the letters there. The locale is the bare "und":
-- one with keywords ("und-u-ks-level3") gives the same order but costs every
-- new server process some 8 ms more to open.
--
-- The indexes serve the three lookups by student ID: no full scan of the
-- registration tables.
--
-- Every table has a column source_row, the row's place in the source that
-- quilmaro-import read (from 1). The pages order by it the rows that their
-- statements leave unordered, so that they come in the source's order, as
-- on SQLite, whatever plan the server chooses. A database made before the
-- column existed gets it from the ALTER TABLE statements below (the
-- importer runs this script when a table lacks it), and its rows their
-- places at the next import.

CREATE COLLATION IF NOT EXISTS access_general (provider = icu, locale = 'und');

CREATE TABLE IF NOT EXISTS alumno (
  matricula integer,
  nombre_alumno text,
  carrera text,
  taller text,
  source_row integer
);

CREATE TABLE IF NOT EXISTS registro (
  matricula integer,
  periodo text,
  id_institucion integer,
  semestre text,
  horas integer,
  cf boolean NOT NULL,
  source_row integer
);

CREATE TABLE IF NOT EXISTS proyecto (
  id integer,
  periodo text,
  id_institucion integer,
  source_row integer
);

CREATE TABLE IF NOT EXISTS institucion (
  id integer PRIMARY KEY,
  nombre_institucion text COLLATE access_general,
  source_row integer
);

CREATE TABLE IF NOT EXISTS registro_academico (
  matricula integer,
  periodo text,
  id_institucion integer,
  semestre text,
  horas integer,
  cf boolean NOT NULL,
  source_row integer
);

CREATE TABLE IF NOT EXISTS proyecto_academico (
  id_academico integer,
  periodo text,
  id_institucion integer,
  source_row integer
);

CREATE TABLE IF NOT EXISTS institucion_academica (
  id_academico integer PRIMARY KEY,
  nombre_institucion text COLLATE access_general,
  source_row integer
);

ALTER TABLE alumno ADD COLUMN IF NOT EXISTS source_row integer;
ALTER TABLE registro ADD COLUMN IF NOT EXISTS source_row integer;
ALTER TABLE proyecto ADD COLUMN IF NOT EXISTS source_row integer;
ALTER TABLE institucion ADD COLUMN IF NOT EXISTS source_row integer;
ALTER TABLE registro_academico ADD COLUMN IF NOT EXISTS source_row integer;
ALTER TABLE proyecto_academico ADD COLUMN IF NOT EXISTS source_row integer;
ALTER TABLE institucion_academica ADD COLUMN IF NOT EXISTS source_row integer;

CREATE INDEX IF NOT EXISTS alumno_matricula ON alumno (matricula);
CREATE INDEX IF NOT EXISTS registro_matricula ON registro (matricula);
CREATE INDEX IF NOT EXISTS proyecto_periodo ON proyecto (periodo, id_institucion);
CREATE INDEX IF NOT EXISTS registro_academico_matricula ON registro_academico (matricula);
CREATE INDEX IF NOT EXISTS proyecto_academico_periodo ON proyecto_academico (periodo, id_institucion);

-- The role the program connects as. It may read the seven tables and nothing
-- else, its sessions are read-only and its statements short even when a
-- pooler drops the program's own session options. It is created able to log
-- in but without a password: give it one (ALTER ROLE quilmaro_reader
-- PASSWORD '...', kept in the web server user's ~/.pgpass or PGPASSFILE),
-- or let it in by peer or certificate authentication in pg_hba.conf.
-- Creating it needs the CREATEROLE privilege; once it exists, the owner of
-- the tables alone can run this script.
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'quilmaro_reader') THEN
    CREATE ROLE quilmaro_reader LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT;
    ALTER ROLE quilmaro_reader SET default_transaction_read_only = on;
    ALTER ROLE quilmaro_reader SET statement_timeout = '5s';
  END IF;
  EXECUTE format('GRANT USAGE ON SCHEMA %I TO quilmaro_reader', current_schema());
END
$$;

GRANT SELECT ON alumno, registro, proyecto, institucion, registro_academico,
  proyecto_academico, institucion_academica TO quilmaro_reader;
