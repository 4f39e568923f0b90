// gen_sql REGISTRATIONS: writes to standard output a SQL script of the seven
// student hours tables holding that many registrations (SSC and SSP rows
// together), for quilmaro-import to build a benchmark database from:
//   gen_sql 1000000 > big.sql && quilmaro-import big.sql big.db
// The script is deterministic (a fixed-seed generator), so every run gives
// the same database. Whatever the size, student 123456 has the same seven
// registrations, so that the report the benchmark asks for, and hence the
// bytes the floor program writes, never change: only the tables around it
// grow. The other students get 1 to 4 registrations each at random
// institutions, periods and hours, about one in fourteen with cf false.
// The tables carry no collation: quilmaro-import creates them with the
// program's schema and copies the rows in.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

enum {
  kPeriods = 12,
  kInstitutions = 240,          // community service (SSC)
  kAcademicInstitutions = 120,  // professional service (SSP)
  kBatch = 500,                 // rows per INSERT
  kProbeStudent = 123456,
};

static uint64_t state = 0x9E3779B97F4A7C15u;

// xorshift64*: small, fast and the same everywhere.
static uint32_t Next(void) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return (uint32_t)((state * 0x2545F4914F6CDD1Du) >> 32);
}

static uint32_t Below(uint32_t n) { return Next() % n; }

static const char* const kFirst[] = {"Ana", "Luis", "María", "José", "Lucía", "Tomás", "Sofía",
                                     "Andrés", "Elena", "Raúl", "Inés", "Óscar", "Mónica", "Iván"};
static const char* const kLast[] = {"Pérez", "Gómez", "Núñez", "Ibáñez", "Ortega", "Zúñiga",
                                    "Torres", "Méndez", "Ruiz", "Díaz", "Luna", "Vega"};
static const char* const kCareer[] = {"Ingeniería Civil", "Licenciatura en Derecho",
                                      "Arquitectura", "Médico Cirujano", "Contaduría Pública"};
static const char* const kKind[] = {"Asilo", "Banco de Alimentos", "Biblioteca", "Casa Hogar",
                                    "Centro Comunitario", "Escuela", "Hospital", "Ángeles de"};
static const char* const kAcademicKind[] = {"Despacho", "Laboratorio", "Tribunal",
                                            "Constructora", "Agencia", "Fiscalía"};

#define COUNT(a) (sizeof(a) / sizeof(a[0]))

static void Schema(void) {
  printf("CREATE TABLE alumno (matricula INTEGER, nombre_alumno TEXT, carrera TEXT, taller TEXT);\n"
         "CREATE TABLE registro (matricula INTEGER, periodo TEXT, id_institucion INTEGER,"
         " semestre TEXT, horas INTEGER, cf BOOLEAN);\n"
         "CREATE TABLE proyecto (id INTEGER, periodo TEXT, id_institucion INTEGER);\n"
         "CREATE TABLE institucion (id INTEGER PRIMARY KEY, nombre_institucion TEXT);\n"
         "CREATE TABLE registro_academico (matricula INTEGER, periodo TEXT,"
         " id_institucion INTEGER, semestre TEXT, horas INTEGER, cf BOOLEAN);\n"
         "CREATE TABLE proyecto_academico (id_academico INTEGER, periodo TEXT,"
         " id_institucion INTEGER);\n"
         "CREATE TABLE institucion_academica (id_academico INTEGER PRIMARY KEY,"
         " nombre_institucion TEXT);\n");
}

// Rows of one table go out in multi-row INSERTs of kBatch rows.
static long rows_in_batch = 0;
static const char* batch_table = NULL;

static void Row(const char* table) {
  if (rows_in_batch == kBatch || (batch_table && batch_table != table)) {
    printf(";\n");
    rows_in_batch = 0;
  }
  printf(rows_in_batch == 0 ? "INSERT INTO %s VALUES\n" : ",\n", table);
  batch_table = table;
  ++rows_in_batch;
}

static void EndRows(void) {
  if (rows_in_batch) printf(";\n");
  rows_in_batch = 0;
  batch_table = NULL;
}

static void Period(int p, char* out) { sprintf(out, "%d-%d", 2015 + p / 2, p % 2 + 1); }

// Every (period, institution) pair has a project, so that each generated
// registration is listed unless its cf is false.
static void Institutions(void) {
  for (int i = 1; i <= kInstitutions; ++i) {
    Row("institucion");
    printf("(%d,'%s %s %d')", i, kKind[i % COUNT(kKind)], kLast[i % COUNT(kLast)], i);
  }
  EndRows();
  for (int i = 1; i <= kAcademicInstitutions; ++i) {
    Row("institucion_academica");
    printf("(%d,'%s %s %d')", i, kAcademicKind[i % COUNT(kAcademicKind)],
           kLast[(i * 7) % COUNT(kLast)], i);
  }
  EndRows();
  char period[16];
  for (int p = 0; p < kPeriods; ++p) {
    Period(p, period);
    for (int i = 1; i <= kInstitutions; ++i) {
      Row("proyecto");
      printf("(%d,'%s',%d)", i, period, i);
    }
  }
  EndRows();
  for (int p = 0; p < kPeriods; ++p) {
    Period(p, period);
    for (int i = 1; i <= kAcademicInstitutions; ++i) {
      Row("proyecto_academico");
      printf("(%d,'%s',%d)", i, period, i);
    }
  }
  EndRows();
}

static void Registration(int academic, long student, int institution, int period, int hours,
                         int cf) {
  char text[16];
  Period(period, text);
  Row(academic ? "registro_academico" : "registro");
  printf("(%ld,'%s',%d,'%d',%d,%d)", student, text, institution, 5 + period % 5, hours, cf);
}

int main(int argc, char** argv) {
  long total = argc == 2 ? atol(argv[1]) : 0;
  if (total < 7) {
    fprintf(stderr, "usage: gen_sql REGISTRATIONS (7 or more)\n");
    return 2;
  }
  printf("-- %ld registrations, generated by bench/gen_sql.\nBEGIN TRANSACTION;\n", total);
  Schema();
  Institutions();

  // The probe student: four SSC rows (one with cf false) and three SSP rows.
  Row("alumno");
  printf("(%d,'Ana Lucía Torres Méndez','Ingeniería Civil','Coro')", kProbeStudent);
  EndRows();
  Registration(0, kProbeStudent, 8, 3, 120, 1);
  Registration(0, kProbeStudent, 1, 4, 80, 1);
  Registration(0, kProbeStudent, 17, 5, 60, 1);
  Registration(0, kProbeStudent, 30, 6, 40, 0);
  EndRows();
  Registration(1, kProbeStudent, 4, 7, 150, 1);
  Registration(1, kProbeStudent, 11, 8, 90, 1);
  Registration(1, kProbeStudent, 2, 9, 60, 1);
  EndRows();

  // The others, in two passes (SSC then SSP) over the same students, so that
  // each table is written in one run of INSERTs. Student IDs are spread over
  // 100000..999999, skipping the probe.
  long remaining = total - 7;
  long ssc = remaining * 3 / 5;
  long ssp = remaining - ssc;
  long students = (remaining + 2) / 2.5;
  if (students < 1) students = 1;
  if (students > 800000) students = 800000;
  long step = 800000 / students;
  for (int pass = 0; pass < 3; ++pass) {
    long left = pass == 1 ? ssc : ssp;
    for (long s = 0; s < students; ++s) {
      long id = 150000 + s * step;
      if (id == kProbeStudent) ++id;
      if (pass == 0) {
        Row("alumno");
        printf("(%ld,'%s %s %s','%s',%s)", id, kFirst[Below(COUNT(kFirst))],
               kLast[Below(COUNT(kLast))], kLast[Below(COUNT(kLast))],
               kCareer[Below(COUNT(kCareer))], Below(5) ? "'Coro'" : "NULL");
        continue;
      }
      long rows = students - s == 1 ? left : (long)(left / (students - s)) + (Below(3) == 0);
      if (rows > left) rows = left;
      for (long r = 0; r < rows; ++r)
        Registration(pass == 2, id,
                     1 + Below(pass == 2 ? kAcademicInstitutions : kInstitutions),
                     Below(kPeriods), 40 + 10 * Below(21), Below(14) != 0);
      left -= rows;
    }
    EndRows();
  }
  printf("COMMIT;\n");
  return 0;
}
