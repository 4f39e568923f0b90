<?php
// The hours query written in PHP, as a peer for the load benchmark
// (bench/fastcgi_load.sh) under php-fpm: the same pages, byte for byte, as
// build/quilmaro.exe writes for the same request (bench/php/check.sh compares
// them), from the same templates (arriba.html, abajo.html beside this file)
// and the same SQLite database (QUILMARO_DB), read through PDO-SQLite. The
// header block of the top template goes out through header(), the rest as
// the body. The file is ASCII: the pages' accented letters are written as
// their Windows-1252 bytes ("\xED" is i acute).

final class Failure extends Exception {
  public function __construct(public int $number, public string $text) {
    parent::__construct($text);
  }
}
final class EndOfPage extends Exception {}

function type_mismatch(): Failure { return new Failure(13, 'Type mismatch'); }
function overflow(): Failure { return new Failure(6, 'Overflow'); }
function invalid_null(): Failure { return new Failure(94, 'Invalid use of Null'); }

function line(string $text): void { echo $text, "\r\n"; }

$header_open = true;  // the top template's header lines are not sent yet

// A template's lines: CR or CR LF ends a line, a lone LF is an ordinary
// character, the last line gains its end.
function copy_template(string $name): void {
  global $header_open;
  $text = @file_get_contents(__DIR__ . '/' . $name);
  if ($text === false) throw new Failure(2, "Cannot open $name: No such file or directory");
  $lines = explode("\r", $text);
  if (end($lines) === '' || end($lines) === "\n") array_pop($lines);
  foreach ($lines as $i => $l) {
    if ($i > 0 && $l !== '' && $l[0] === "\n") $l = substr($l, 1);
    if ($header_open) {
      if ($l === '') { $header_open = false; continue; }
      if (preg_match('/^[A-Za-z-]+:/', $l)) { header($l); continue; }
      $header_open = false;
    }
    line($l);
  }
}

// Windows-1252 capitals, the accented letters included.
function upper(string $text): string {
  static $table = null;
  if ($table === null) {
    $table = [];
    for ($c = 0x61; $c <= 0x7A; $c++) $table[chr($c)] = chr($c - 0x20);
    for ($c = 0xE0; $c <= 0xFE; $c++) if ($c !== 0xF7) $table[chr($c)] = chr($c - 0x20);
    $table["\x9A"] = "\x8A"; $table["\x9C"] = "\x8C"; $table["\x9E"] = "\x8E"; $table["\xFF"] = "\x9F";
  }
  return strtr($text, $table);
}

// UTF-8 from the database to Windows-1252; what it cannot hold becomes "?".
function cp1252(?string $utf8): string {
  if ($utf8 === null || !preg_match('/[\x80-\xFF]/', $utf8)) return (string)$utf8;
  static $high = [0x20AC => 0x80, 0x201A => 0x82, 0x0192 => 0x83, 0x201E => 0x84, 0x2026 => 0x85,
    0x2020 => 0x86, 0x2021 => 0x87, 0x02C6 => 0x88, 0x2030 => 0x89, 0x0160 => 0x8A, 0x2039 => 0x8B,
    0x0152 => 0x8C, 0x017D => 0x8E, 0x2018 => 0x91, 0x2019 => 0x92, 0x201C => 0x93, 0x201D => 0x94,
    0x2022 => 0x95, 0x2013 => 0x96, 0x2014 => 0x97, 0x02DC => 0x98, 0x2122 => 0x99, 0x0161 => 0x9A,
    0x203A => 0x9B, 0x0153 => 0x9C, 0x017E => 0x9E, 0x0178 => 0x9F,
    0x81 => 0x81, 0x8D => 0x8D, 0x8F => 0x8F, 0x90 => 0x90, 0x9D => 0x9D];
  $out = '';
  foreach (code_points($utf8) as $c) {
    if ($c < 0x80 || ($c >= 0xA0 && $c <= 0xFF)) $out .= chr($c);
    else $out .= isset($high[$c]) ? chr($high[$c]) : '?';
  }
  return $out;
}

function code_points(string $utf8): array {
  $points = [];
  $n = strlen($utf8);
  for ($i = 0; $i < $n;) {
    $b = ord($utf8[$i]);
    $extra = $b < 0x80 ? 0 : ($b >> 5 === 6 ? 1 : ($b >> 4 === 0xE ? 2 : ($b >> 3 === 0x1E ? 3 : -1)));
    if ($extra <= 0) { $points[] = $extra === 0 ? $b : 0xFFFD; $i++; continue; }
    $c = $b & (0x3F >> $extra);
    for ($k = 1; $k <= $extra; $k++) {
      if ($i + $k >= $n || (ord($utf8[$i + $k]) & 0xC0) !== 0x80) { $c = -1; break; }
      $c = ($c << 6) | (ord($utf8[$i + $k]) & 0x3F);
    }
    if ($c < 0) { $points[] = 0xFFFD; $i += $k; continue; }
    if ($c < [0, 0x80, 0x800, 0x10000][$extra] || $c > 0x10FFFF || ($c >= 0xD800 && $c <= 0xDFFF)) {
      $points[] = 0xFFFD; $i++; continue;
    }
    $points[] = $c;
    $i += $extra + 1;
  }
  return $points;
}

// The collation access_general that the schema declares on the institution
// names: letters without regard to accents or case first, then accents,
// then case; hyphens and apostrophes ignored.
function general_keys(string $utf8): array {
  static $base = 'AAAAAA?CEEEEIIIIDNOOOOO*OUUUUY??aaaaaa?ceeeeiiiidnooooo*ouuuuy?y';
  static $accent = '2135469721342134952135408213419921354697213421349521354082134194';
  $keys = [];
  $letter = function (string $b, int $accent, bool $upper) use (&$keys) {
    $keys[] = [1000 + (ord(strtolower($b)) - 0x61) * 4, $accent, $upper ? 1 : 0];
  };
  foreach (code_points($utf8) as $c) {
    if ($c < 0x80) {
      $ch = chr($c);
      if (ctype_alpha($ch)) $letter($ch, 0, $c <= 0x5A);
      elseif ($c >= 0x30 && $c <= 0x39) $keys[] = [500 + $c - 0x30, 0, 0];
      elseif ($ch === '-' || $ch === "'") $keys[] = [0, 0, 0];
      else $keys[] = [$c + 100, 0, 0];
      continue;
    }
    switch ($c) {
      case 0xC6: $letter('a', 9, true); $letter('e', 9, true); continue 2;
      case 0xE6: $letter('a', 9, false); $letter('e', 9, false); continue 2;
      case 0x152: $letter('o', 9, true); $letter('e', 9, true); continue 2;
      case 0x153: $letter('o', 9, false); $letter('e', 9, false); continue 2;
      case 0xDF: $letter('s', 9, false); $letter('s', 9, false); continue 2;
      case 0xDE: $letter('t', 9, true); $letter('h', 9, true); continue 2;
      case 0xFE: $letter('t', 9, false); $letter('h', 9, false); continue 2;
      case 0x160: $letter('s', 9, true); continue 2;
      case 0x161: $letter('s', 9, false); continue 2;
      case 0x17D: $letter('z', 9, true); continue 2;
      case 0x17E: $letter('z', 9, false); continue 2;
      case 0x178: $letter('y', 4, true); continue 2;
      case 0x2019: case 0x2010: case 0x2011: $keys[] = [0, 0, 0]; continue 2;
    }
    if ($c >= 0xC0 && $c <= 0xFF && $base[$c - 0xC0] !== '*' && $base[$c - 0xC0] !== '?') {
      $b = $base[$c - 0xC0];
      $letter($b, (int)$accent[$c - 0xC0], $b <= 'Z');
      continue;
    }
    $keys[] = [100000 + $c, 0, 0];
  }
  return $keys;
}

function compare_general(string $a, string $b): int {
  $ka = general_keys($a);
  $kb = general_keys($b);
  for ($level = 0; $level < 3; $level++) {
    $i = 0; $j = 0; $na = count($ka); $nb = count($kb);
    for (;;) {
      while ($i < $na && $ka[$i][0] === 0) $i++;
      while ($j < $nb && $kb[$j][0] === 0) $j++;
      if ($i === $na || $j === $nb) {
        $r = ($i < $na ? 1 : 0) - ($j < $nb ? 1 : 0);
        if ($r !== 0) return $r;
        break;
      }
      if ($ka[$i][$level] !== $kb[$j][$level]) return $ka[$i][$level] < $kb[$j][$level] ? -1 : 1;
      $i++; $j++;
    }
  }
  return $a <=> $b;
}

// A number's text rounded to a signed 32-bit integer, half to even.
function round_int32(bool $negative, string $digits, string $fraction): int {
  $digits = ltrim($digits, '0');
  if (strlen($digits) > 10) throw overflow();
  $m = (int)($digits === '' ? '0' : $digits);
  if ($fraction !== '') {
    $up = $fraction[0] !== '5' ? $fraction[0] > '5' : (rtrim(substr($fraction, 1), '0') !== '' || $m % 2 === 1);
    if ($up) $m++;
  }
  if ($m > ($negative ? 2147483648 : 2147483647)) throw overflow();
  return $negative ? -$m : $m;
}

// A form field as a number: optional blanks around, a sign, digits, a fraction.
function text_to_int32(string $text): int {
  if (!preg_match('/^[ \t]*([+-]?)(?:(\d+)(?:\.(\d+))?|\.(\d+))[ \t]*$/', $text, $m))
    throw type_mismatch();
  return round_int32($m[1] === '-', $m[2] ?? '', ($m[3] ?? '') . ($m[4] ?? ''));
}

// CONTENT_LENGTH: its leading number, blanks, tabs and line feeds ignored.
function leading_number(string $text): int {
  $compact = str_replace([' ', "\t", "\n"], '', $text);
  if (!preg_match('/^([+-]?)(?:(\d+)(?:\.(\d+))?|\.(\d+))/', $compact, $m)) return 0;
  return round_int32($m[1] === '-', $m[2] ?? '', ($m[3] ?? '') . ($m[4] ?? ''));
}

function url_decode(string $text): string {
  $text = strtr($text, '+', ' ');
  if (strpos($text, '%') === false) return $text;
  $out = '';
  $n = strlen($text);
  for ($i = 0; $i < $n; $i++) {
    if ($text[$i] !== '%') { $out .= $text[$i]; continue; }
    $take = min(2, $n - $i - 1);
    $digits = substr($text, $i + 1, $take);
    if ($take === 0 || !ctype_xdigit($digits))
      throw new Failure(65001, 'Invalid data passed to UrlDecode() function.');
    $out .= chr(hexdec($digits));
    $i += $take;
  }
  return $out;
}

// The form's fields: one slot per "=", names up to it, values up to the next "&".
function split_fields(string $text, array &$fields): void {
  $k = substr_count($text, '=');
  $start = 0;
  $n = strlen($text);
  for ($slot = 0; $slot < $k; $slot++) {
    $eq = $start < $n ? strpos($text, '=', $start) : false;
    if ($eq === false) break;
    $amp = strpos($text, '&', $eq);
    if ($amp === false) $amp = $n;
    $fields[] = [url_decode(substr($text, $start, $eq - $start)),
                 url_decode(substr($text, $eq + 1, $amp - $eq - 1))];
    $start = $amp + 1;
  }
  for (; $slot < $k; $slot++) $fields[] = ['', ''];
}

function field_value(array $fields, string $name): string {
  $wanted = upper($name);
  $values = [];
  foreach ($fields as [$n, $v]) if (upper($n) === $wanted) $values[] = $v;
  return implode(';', $values);
}

function server(string $name, string $default = ''): string {
  $v = $_SERVER[$name] ?? getenv($name);
  return $v === false || $v === null ? $default : (string)$v;
}

function open_block(): void {
  line('<TR VALIGN="top" ALIGN="left">');
  line('<TD></TD>');
  line('<TD WIDTH=492 COLSPAN=7>');
  line('<TABLE BORDER=0 CELLSPACING=0 CELLPADDING=0  WIDTH=492 >');
  line('<TR VALIGN="top" ALIGN="left">');
  line('<TD WIDTH=500>');
}

function close_block(): void {
  line('</TD></TR></TABLE></TD><TD></TD></TR>');
  line('</font>');
}

function show_notice(array $s, string $message): never {
  open_block();
  line('<br><br><center>');
  line('<center><font color=blue size=2><b>AVISO DE ERROR</font></b><br>');
  line('<hr color="#aF00aF" width="35%">');
  line('<p><font color=black size="-1">' . $message . '</font></p>');
  line('<p><font color=blue size=-1>');
  line('<p>Vuelva a intentar<p>');
  line($s['link_prefix'] . 'quilmaro.exe">Realizar otra consulta</a>');
  line('</center></font>');
  close_block();
  copy_template('abajo.html');
  throw new EndOfPage();
}

function show_unexpected_error(array $s, Failure $f): never {
  open_block();
  line('<br><br><center>');
  line('<center><font color=blue size=2><b>ERROR DESCONOCIDO</b></font><br>');
  line('<hr color="#aF00aF" width="35%">');
  line("<p><font color=black size=\"-1\">Ha ocurrido un error, C\xF3digo: " . $f->number . '<br>');
  line($f->text . '</font></p>');
  line('<p><font color=blue size=-1>');
  line('<p>Intente otra vez<p>');
  line($s['link_prefix'] . 'quilmaro.exe">Realizar otra consulta</a>');
  line('</center></font>');
  close_block();
  copy_template('abajo.html');
  throw new EndOfPage();
}

function show_form(array $s): void {
  open_block();
  line('<br><P><B><FONT COLOR="#339900" face="tahoma" SIZE="-1"><U>');
  line('Vestrano');
  line('</U></FONT></B>');
  close_block();
  line('<!--espacio-->');
  line('<TR VALIGN="top" ALIGN="left">');
  line('<TD COLSPAN=13 HEIGHT =13></TD></TR>');
  open_block();
  line('<P><B><I><FONT COLOR="#333399" SIZE="-1">');
  line('Complete los siguientes datos para consultar las horas');
  line('</FONT></I></B>');
  close_block();
  open_block();
  line('<br><font size=-1>');
  line('<br>');
  line('<p><FORM METHOD="POST" ACTION="' . $s['base_url'] . 'quilmaro.exe" > ');
  line("Matr\xEDcula: <INPUT TYPE=TEXT NAME=\"Matricula\" maxlength=\"6\" Size = \"7 \"><br><br>");
  line('<P><INPUT TYPE=SUBMIT VALUE="Consultar Horas"></p>');
  line('</FORM></p><br><br>');
  line('<a href="' . $s['home_page_url'] . "\">P\xE1gina principal del Servicio Social</a></font>");
  close_block();
}

function database(array $s): PDO {
  static $db = null;
  if ($db === null) {
    // QUILMARO_PDO_DSN (pgsql:...) reads PostgreSQL through pdo_pgsql on a
    // persistent connection, as a PHP site on a shared database would.
    $dsn = server('QUILMARO_PDO_DSN');
    try {
      if ($dsn !== '') {
        $db = new PDO($dsn, null, null,
                      [PDO::ATTR_PERSISTENT => true, PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
      } else {
        $db = new PDO('sqlite:' . $s['database_path'], null, null,
                      [PDO::SQLITE_ATTR_OPEN_FLAGS => PDO::SQLITE_OPEN_READONLY,
                       PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
      }
    } catch (PDOException $e) {
      throw new Failure(14, cp1252($e->getMessage()));
    }
    if ($dsn === '') $db->sqliteCreateCollation('access_general', 'compare_general');
  }
  return $db;
}

function rows(array $s, string $sql): array {
  try {
    return database($s)->query($sql)->fetchAll(PDO::FETCH_ASSOC);
  } catch (PDOException $e) {
    throw new Failure((int)($e->errorInfo[1] ?? 1), cp1252($e->errorInfo[2] ?? $e->getMessage()));
  }
}

function value_text($v): string {
  if ($v === null) return '';
  if (is_float($v)) return rtrim(rtrim(sprintf('%.17g', $v), '0'), '.');
  return is_string($v) ? cp1252($v) : (string)$v;
}

function add_hours(int $total, $v): int {
  if ($v === null) throw invalid_null();
  if (is_float($v)) $sum = (int)round($total + $v, 0, PHP_ROUND_HALF_EVEN);
  else $sum = $total + (is_string($v) ? text_to_int32($v) : (int)$v);
  if ($sum > 2147483647 || $sum < -2147483648) throw overflow();
  return $sum;
}

function report_section(array $s, string $sql, string $heading, string $front, string $back,
                        string $missing): int {
  $rows = rows($s, $sql);
  $number = 0;
  $total = 0;
  open_block();
  line('<br>');
  line($heading);
  line('<font color="black" size="-1" face="arial">');
  foreach ($rows as $row) {
    $number++;
    line($number . ') ' . value_text($row['horas']) . ' horas en ' .
         value_text($row['nombre_institucion']) . '<br>');
    $total = add_hours($total, $row['horas']);
  }
  if ($number > 0) {
    line('</font><font color="#2D6AAE" size="-1" face="arial">');
    line($front . $total . $back);
  } else {
    line('<font color="black" size="-1" face="arial">');
    line($missing);
  }
  line('</font>');
  return $total;
}

function run_hours_query(array $s, array $fields): void {
  try {
    $id = text_to_int32(field_value($fields, 'Matricula'));
    if (strlen((string)$id) !== 6) show_notice($s, "La matr\xEDcula tiene que ser de 6 d\xEDgitos");
    $rows = rows($s, "SELECT nombre_alumno FROM alumno WHERE matricula=$id");
    $name = 'No registrado';
    if ($rows) {
      if ($rows[0]['nombre_alumno'] === null) throw invalid_null();
      $name = value_text($rows[0]['nombre_alumno']);
    }
    open_block();
    line('<p><br><font color="#3E3C82" size="-1" face="tahoma">');
    line("Nombre: $name,  matr\xEDcula: $id</p>");
    close_block();
    $community = report_section($s,
      'SELECT alumno.matricula, alumno.nombre_alumno, registro.semestre, ' .
      'institucion.nombre_institucion, alumno.carrera, proyecto.periodo, alumno.taller, ' .
      'registro.horas ,registro.cf FROM alumno INNER JOIN (registro INNER JOIN (institucion ' .
      'INNER JOIN proyecto ON institucion.id = proyecto.id) ON (registro.periodo = ' .
      'proyecto.periodo) AND (registro.id_institucion = proyecto.id_institucion)) ON ' .
      "alumno.matricula = registro.matricula Where (((alumno.matricula) = $id" .
      ') AND ((registro.cf)=TRUE)) ORDER BY institucion.nombre_institucion ',
      '<font color="#0066cc" size="-1" face="tahoma"><u>Servicio Social Comunitario (SSC)</u><br><br>',
      '<br>TOTAL:  ', ' horas <br><br>',
      "El Alumno no est\xE1 registrado en la base de datos de SSC<br><br>");
    close_block();
    $professional = report_section($s,
      'SELECT alumno.matricula, alumno.nombre_alumno, registro_academico.semestre, ' .
      'institucion_academica.nombre_institucion, alumno.carrera, ' .
      'proyecto_academico.periodo, registro_academico.horas, registro_academico.cf FROM ' .
      'alumno INNER JOIN (registro_academico INNER JOIN (proyecto_academico INNER JOIN ' .
      'institucion_academica ON proyecto_academico.id_academico = ' .
      'institucion_academica.id_academico) ON (registro_academico.periodo = ' .
      'proyecto_academico.periodo) AND (registro_academico.id_institucion = ' .
      'proyecto_academico.id_institucion)) ON alumno.matricula = ' .
      "registro_academico.matricula WHERE (((alumno.matricula)=$id) AND ((registro_academico.cf)=True))",
      '<font color="#0066cc" size="-1" face="tahoma"><u>Servicio Social Profesional (SSP)</u><br><br>',
      '          <br>TOTAL: ', ' horas<br><br>',
      "El Alumno no est\xE1 registrado en la base de datos de SSP<br><br>");
    $grand = $professional + $community;
    if ($grand > 2147483647 || $grand < -2147483648) throw overflow();
    line('<br><br>');
    line('<font color="#3E3C82" size="-1" face="tahoma">Horas totales de Servicio Social (SSP + SSC): ');
    line('<font color="blue" face="arial" size="-1"><b>' . $grand . '</b></font>');
    line('de <font COLOR="#FF0000" face="arial" size="-1"><b>480</b></font><br><br>');
    line('<br><br>' . $s['link_prefix'] . 'quilmaro.exe">Realizar otra consulta</a>');
    close_block();
  } catch (Failure $f) {
    show_unexpected_error($s, $f);
  }
}

function internal_error_page(Failure $f): void {
  global $header_open;
  if ($header_open && !headers_sent()) header('Content-Type: text/html; charset=windows-1252');
  $admin = server('QUILMARO_ADMIN', 'webmaster@localhost');
  $code = $f->number >= 0 ? ' ' . $f->number : (string)$f->number;
  line('<HTML><HEAD><TITLE>Internal Error</TITLE></HEAD>');
  line('<BODY>');
  line('<H1>Error in ' . server('SCRIPT_NAME') . '</H1>');
  line('The following internal error has occurred:');
  line('<PRE>' . $f->text . ' Error Number = ' . $code . '</PRE>');
  line('<I>Please</I> note what you were doing when this problem occurred, ');
  line('so we can identify and correct it. Write down the Web page you were ');
  line('using, any data you may have entered into a form or search box, ');
  line('and anything else that may help us duplicate the problem.');
  line('Then contact the administrator of this service: ');
  line('<A HREF="mailto:' . $admin . '">');
  line('<ADDRESS>&lt;' . $admin . '&gt;</ADDRESS></A>');
  line('</BODY></HTML>');
}

try {
  $method = server('REQUEST_METHOD');
  $fields = [];
  if ($method === 'POST') {
    $length = leading_number(server('CONTENT_LENGTH'));
    $body = '';
    if ($length > 0) {
      $limit = (int)server('QUILMARO_MAX_BODY', '1048576');
      if ($length > $limit)
        throw new Failure(65002, "The request body of $length bytes is larger than the limit of $limit bytes.");
      $body = substr((string)file_get_contents('php://input'), 0, $length);
      if (strlen($body) < $length)
        throw new Failure(65003, 'The request body ended after ' . strlen($body) . " of $length bytes.");
    }
    if (str_contains(upper(server('CONTENT_TYPE')), 'WWW-FORM-URLENCODED')) split_fields($body, $fields);
  }
  split_fields(server('QUERY_STRING'), $fields);
  copy_template('arriba.html');
  $host = server('QUILMARO_HOST');
  if ($host === '')
    throw new Failure(65004, 'The host name of the web server is not configured: set QUILMARO_HOST.');
  $path_info = server('PATH_INFO');
  $s = [
    'base_url' => "http://$host/cgi-bin/quilmaro/",
    'link_prefix' => "<a href=\"http://$host/cgi-bin/quilmaro/",
    'option' => strlen($path_info) > 1 ? upper(substr($path_info, 1)) : '',
    'database_path' => server('QUILMARO_DB', '/var/lib/quilmaro/ssc.db'),
    'home_page_url' => "http://$host/ssocial",
  ];
  $upper_method = upper($method);
  if ($upper_method === 'GET') {
    if ($s['option'] !== '') show_notice($s, "Opci\xF3n no v\xE1lida");
    show_form($s);
  } elseif ($upper_method === 'POST') {
    if ($s['option'] !== '') show_notice($s, "opcion no v\xE1lida");
    run_hours_query($s, $fields);
  } else {
    show_notice($s, "Llamada no v\xE1lida");
  }
  copy_template('abajo.html');
} catch (EndOfPage $e) {
} catch (Failure $f) {
  internal_error_page($f);
}
