// Who owns the database the importer writes, so that the next import (the
// timer's, as the folder's owner) may replace it and the web server's user
// may read it.
#pragma once

#include <string>

// Gives temporary, which is about to be renamed over target, its owner,
// group and mode:
//  - it keeps the mode and group of the target it replaces: the web server's
//    user reads it through them (0640 quilmaro:www-data, say); a new
//    database has the importer's umask and, from root, its folder's group;
//  - its owner is that of the target it replaces, except from root, which
//    gives it the folder's owner when the folder belongs to another user:
//    the package's folder belongs to the user its timer imports as, and a
//    database of root's there could never be replaced by that user again.
// A change the importer may not make throws an ImportError naming the fix;
// the old database is then left in place.
void SetOwnerAndMode(const std::string& target, const std::string& temporary);
