#pragma once

// The page that answers a GET: the form that posts a student ID back.
void ShowQueryForm();
