-- The student hours database as the program reads it (SQLite).
-- The institution names sort as the institution's Access database sorts them:
-- the collation access_general is registered by the program and by
-- quilmaro-import, so build the database with quilmaro-import (the sqlite3
-- shell cannot create these tables without the collation).
-- The indexes serve the three lookups by student ID: no full scan of the
-- registration tables.

CREATE TABLE alumno (
  matricula INTEGER,
  nombre_alumno TEXT,
  carrera TEXT,
  taller TEXT
);

CREATE TABLE registro (
  matricula INTEGER,
  periodo TEXT,
  id_institucion INTEGER,
  semestre TEXT,
  horas INTEGER,
  cf BOOLEAN NOT NULL CHECK (cf IN (0, 1))
);

CREATE TABLE proyecto (
  id INTEGER,
  periodo TEXT,
  id_institucion INTEGER
);

CREATE TABLE institucion (
  id INTEGER PRIMARY KEY,
  nombre_institucion TEXT COLLATE access_general
);

CREATE TABLE registro_academico (
  matricula INTEGER,
  periodo TEXT,
  id_institucion INTEGER,
  semestre TEXT,
  horas INTEGER,
  cf BOOLEAN NOT NULL CHECK (cf IN (0, 1))
);

CREATE TABLE proyecto_academico (
  id_academico INTEGER,
  periodo TEXT,
  id_institucion INTEGER
);

CREATE TABLE institucion_academica (
  id_academico INTEGER PRIMARY KEY,
  nombre_institucion TEXT COLLATE access_general
);

CREATE INDEX alumno_matricula ON alumno (matricula);
CREATE INDEX registro_matricula ON registro (matricula);
CREATE INDEX proyecto_periodo ON proyecto (periodo, id_institucion);
CREATE INDEX registro_academico_matricula ON registro_academico (matricula);
CREATE INDEX proyecto_academico_periodo ON proyecto_academico (periodo, id_institucion);
