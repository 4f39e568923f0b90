// The hours report through the binary, on the sample database built by the
// importer: every line of each edge case of the sample data, to the byte.
#include <gtest/gtest.h>

#include <sstream>

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {


CgiResult Post(const Site& site, const std::string& body,
               const std::map<std::string, std::string>& extra = {}) {
  return RunCgi(PostRequest(site, body, extra));
}

struct Student {
  const char* id;
  const char* name;
  SectionRows ssc;
  SectionRows ssp;
};

TEST(HoursReport, WritesEveryCaseOfTheSampleData) {
  Site site;
  const Student students[] = {
      {"123456", "Ana Lucía Torres Méndez",
       {{"100 horas en Banco de Alimentos del Valle", "60 horas en Centro de Salud Comunitario Norte",
         "80 horas en Centro de Salud Comunitario Sur", "120 horas en Museo de Historia Regional"},
        360},
       {{"120 horas en Despacho Contable Ramírez y Asociados", "120 horas en Hospital Civil",
         "240 horas en Secretaría de Desarrollo Social"},
        480}},
      {"234567", "Bruno Salazar Ortiz",
       {{"90 horas en Biblioteca Pública Municipal", "150 horas en Refugio Animal Patitas"}, 240},
       {}},
      {"345678", "Carmen Rivas Olmedo", {},
       {{"200 horas en Comisión Estatal del Agua", "160 horas en Bufete Jurídico Gratuito"}, 360}},
      {"456789", "Diego Fuentes Lara", {}, {}},
      {"567890", "No registrado", {}, {}},
      {"654321", "No registrado", {}, {}},
      {"222222", "Elena Cortés Vidal", {}, {}},
      {"333333", "Fernando Ibarra Solís", {}, {{"120 horas en Software Libre del Bajío"}, 120}},
      {"444444", "Gabriela Ochoa Nava", {{"90 horas en Guardería Comunitaria Los Pinos"}, 90}, {}},
      {"555555", "Héctor Luna Campos",
       {{"100 horas en Comedor Comunitario Santa Rosa", "100 horas en Comedor Comunitario Santa Rosa"}, 200},
       {{"150 horas en Tribunal Superior de Justicia", "150 horas en Tribunal Superior de Justicia"}, 300}},
      {"777777", "Jorge Quintero Díaz",
       {{"60 horas en ", "40 horas en Escuela Primaria Niños Héroes"}, 100}, {}},
      {"888888", "Karla Zamora Ponce",
       {{"0 horas en DIF Municipal", "0 horas en Hospital General de Zona 8"}, 0},
       {{"0 horas en Periódico El Informador Local"}, 0}},
      {"-12345", "Luis Navarro Peña", {{"120 horas en Parroquia de la Asunción"}, 120},
       {{"200 horas en Agencia de Publicidad Creativa"}, 200}},
      {"-10000", "Mónica Serrano Gil", {},
       {{"100 horas en Laboratorio de Análisis Clínicos del Centro"}, 100}},
      {"100000", "Nicolás Aguilar Rey", {{"60 horas en Jardín de Niños Colibrí"}, 60},
       {{"140 horas en Industrias Metálicas del Centro"}, 140}},
  };
  for (const Student& s : students) {
    CgiResult r = Post(site, std::string("Matricula=") + s.id);
    std::string expected = kTopBytes + Report(s.name, s.id, s.ssc, s.ssp) + kBottomBytes;
    EXPECT_EQ(WithSspRowsSorted(r.out), WithSspRowsSorted(expected)) << s.id;
    EXPECT_EQ(r.exit_status, 0) << s.id;
  }
}

// Two reports as the pages kept in tests/fixtures/pages/, byte for byte:
// both sections with their rows, and the SSC section alone.
TEST(HoursReport, MatchesThePagesKeptAsFixtures) {
  Site site;
  for (const char* id : {"123456", "234567"}) {
    CgiResult r = Post(site, std::string("Matricula=") + id);
    EXPECT_EQ(r.out, ReadFileBytes(FixturePath(std::string("pages/report-") + id + ".html"))) << id;
  }
}

TEST(HoursReport, RefusesIdsWhoseDecimalTextIsNotSixCharacters) {
  Site site;
  for (const char* id : {"012345", "12345", "1234567", "-1234", "0", "-100000", "%2B12345"}) {
    CgiResult r = Post(site, std::string("Matricula=") + id);
    EXPECT_EQ(r.out, kTopBytes + NoticeBlock("La matrícula tiene que ser de 6 dígitos") + kBottomBytes)
        << id;
  }
}

TEST(HoursReport, AnIdThatIsNoNumberIsTheConversionFailure) {
  Site site;
  struct Case {
    std::string body;
    std::string code;
    std::string description;
  } cases[] = {
      {"Otro=123456", "13", "Type mismatch"},
      {"Matricula=", "13", "Type mismatch"},
      {"Matricula=12a456", "13", "Type mismatch"},
      {"Matricula=123456&Matricula=234567", "13", "Type mismatch"},
      {"Matricula=99999999999", "6", "Overflow"},
  };
  for (const Case& c : cases) {
    CgiResult r = Post(site, c.body);
    EXPECT_EQ(r.out, kTopBytes + UnexpectedErrorBlock(c.code, c.description) + kBottomBytes)
        << c.body;
    EXPECT_EQ(r.exit_status, 1);
  }
}

TEST(HoursReport, NullsThatCannotBeShownEndInTheUnexpectedErrorPage) {
  Site site;
  // A null name fails before the student block.
  EXPECT_EQ(Post(site, "Matricula=135790").out,
            kTopBytes + UnexpectedErrorBlock("94", "Invalid use of Null") + kBottomBytes);
  // A null horas writes its row line, then the sum fails.
  std::string partial =
      StudentBlock("Irene Pacheco Ruiz", "666666") + OpenBlock() +
      Lines({"<br>",
             "<font color=\"#0066cc\" size=\"-1\" face=\"tahoma\"><u>Servicio Social Comunitario (SSC)</u><br><br>",
             "<font color=\"black\" size=\"-1\" face=\"arial\">",
             "1) 80 horas en Biblioteca Pública Municipal<br>",
             "2)  horas en Protección Civil Municipal<br>"});
  EXPECT_EQ(Post(site, "Matricula=666666").out,
            kTopBytes + partial + UnexpectedErrorBlock("94", "Invalid use of Null") + kBottomBytes);
}

// Two section totals that fit, and a sum that does not: the grand total's
// first two lines are out before the sum fails, as it is taken for the third.
TEST(HoursReport, AGrandTotalBeyond32BitsFailsAfterItsFirstTwoLines) {
  Site site;
  TempDir dir;
  std::string db = SampleDatabaseWith(
      dir.File("big.db"),
      "INSERT INTO alumno VALUES (434343, 'Olga Big', 'x', 'y');"
      "INSERT INTO institucion VALUES (900001, 'Albergue');"
      "INSERT INTO proyecto VALUES (900001, '2026A', 900001);"
      "INSERT INTO registro VALUES (434343, '2026A', 900001, '1', 2000000000, 1);"
      "INSERT INTO institucion_academica VALUES (900002, 'Clinica');"
      "INSERT INTO proyecto_academico VALUES (900002, '2026A', 900002);"
      "INSERT INTO registro_academico VALUES (434343, '2026A', 900002, '1', 2000000000, 1);");
  std::string ssp = ProfessionalSection({{"2000000000 horas en Clinica"}, 2000000000}, 0);
  size_t cut = ssp.find("\r\n", ssp.find("Horas totales")) + 2;
  std::string page = kTopBytes + StudentBlock("Olga Big", "434343") +
                     CommunitySection({{"2000000000 horas en Albergue"}, 2000000000}) +
                     ssp.substr(0, cut) + UnexpectedErrorBlock("6", "Overflow") + kBottomBytes;
  CgiResult r = Post(site, "Matricula=434343", {{"QUILMARO_DB", db}});
  EXPECT_EQ(r.out, page);
  EXPECT_EQ(r.exit_status, 1);
}

TEST(HoursReport, DatabaseFailuresShowTheEnginesCodeAndDescription) {
  Site site;
  TempDir dir;
  WriteFile(dir.File("not-a-db"), std::string(4096, 'x'));
  WriteFile(dir.File("empty.db"), "");
  struct Case {
    std::string path;
    std::string code;
    std::string description;
  } cases[] = {
      {dir.File("missing.db"), "14", "Cannot open the student hours database: unable to open database file"},
      {dir.File("not-a-db"), "26", "file is not a database"},
      {dir.File("empty.db"), "1", "no such table: alumno"},
  };
  for (const Case& c : cases) {
    CgiResult r = Post(site, "Matricula=123456", {{"QUILMARO_DB", c.path}});
    EXPECT_EQ(r.out, kTopBytes + UnexpectedErrorBlock(c.code, c.description) + kBottomBytes)
        << c.path;
  }
  // The database is never created.
  EXPECT_NE(access(dir.File("missing.db").c_str(), F_OK), 0);
}

TEST(HoursReport, AFailingBottomTemplateAfterTheErrorPageGoesToTheGateway) {
  Site site;
  unlink(site.dir.File("abajo.html").c_str());
  CgiResult r = Post(site, "Matricula=abc");
  EXPECT_EQ(r.out, kTopBytes + UnexpectedErrorBlock("13", "Type mismatch") +
                       InternalErrorPage("Cannot open abajo.html: No such file or directory "
                                         "Error Number =  2",
                                         false));
  // The notice's own failure goes to the query's trap first.
  r = Post(site, "Matricula=12345");
  EXPECT_EQ(r.out, kTopBytes + NoticeBlock("La matrícula tiene que ser de 6 dígitos") +
                       UnexpectedErrorBlock("2", "Cannot open abajo.html: No such file or directory") +
                       InternalErrorPage("Cannot open abajo.html: No such file or directory "
                                         "Error Number =  2",
                                         false));
}

}  // namespace
