// The backend table: the list of the engines' rows (storage/backend_row.h),
// the only place that tells which engine a setting names. Every program
// asks it: the entry point (which backend, whether the companion program
// serves it), the sandbox (what it must allow), the engine (how it opens),
// quilmaro-check (how to check it) and quilmaro-import (whether it can be a
// source or a target). A new engine is its folder under storage/, which
// defines its row, and that row's line in backends.cc.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/backend_row.h"
#include "storage/database.h"

// Every row, the default first.
std::span<const Backend* const> Backends();

// The row that recognises the setting, or null.
const Backend* RecognisedBackend(const std::string& setting);

// The backend of a setting, told once by the entry point: the first row that
// recognises it, or the default's (whose open says what is wrong with a
// missing file, or one that is no database).
const Backend& BackendFor(const std::string& setting);

// quilmaro-check's look at the database: what is wrong with a setting that
// no row recognises, whether the companion that reads it is beside the
// program, and then its row's check.
std::vector<StorageFinding> CheckStorage(const std::string& setting,
                                         const std::string& program_folder,
                                         StorageSample& sample);

// The engine of a process: it keeps one database per setting until it is
// destroyed. The setting that the entry point classified is taken with its
// backend; any other is classified at each page.
std::unique_ptr<DbEngine> NewEngine(const std::string& setting, const Backend& backend,
                                    ProcessLife life);
std::unique_ptr<DbEngine> NewEngine(ProcessLife life = ProcessLife::kOneRequest);

// Gives the engines the memory they keep for the process. To be called
// once, before any database is opened.
void UseStorageArena();
