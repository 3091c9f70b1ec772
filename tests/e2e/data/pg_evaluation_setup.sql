CREATE TABLE emp (id int4 PRIMARY KEY, dept int4, name text, salary int8, bonus numeric, rating float8, active bool);
INSERT INTO emp VALUES (1, 10, 'ann', 5000, 100.50, 4.5, true), (2, 10, 'bob', 4000, NULL, 3.0, true), (3, 20, 'cid', 6000, 200.00, NULL, false), (4, 20, 'dee', 6000, 200.0, 4.0, NULL), (5, 30, 'eve', 9223372036854775807, 0, 2.5, true), (6, NULL, 'fay', 3000, 50, 5.0, false), (7, 30, 'gus', 9223372036854775807, NULL, NULL, true), (8, 40, NULL, NULL, NULL, 1.0, NULL);
CREATE TABLE dept (did int8 PRIMARY KEY, dname text, floor int2);
INSERT INTO dept VALUES (10, 'eng', 1), (20, 'ops', 2), (30, 'law', 2), (50, 'art', NULL);
CREATE TABLE tag (emp_id int4, tag text);
INSERT INTO tag VALUES (1, 'x'), (1, 'y'), (2, 'x'), (3, NULL), (9, 'z'), (4, 'y'), (4, 'y');
CREATE TABLE nums (i int4, big int8, r real, v varchar(10));
INSERT INTO nums VALUES (2147483647, 1, 1.5, 'p'), (1, 2, 2.5, 'q'), (NULL, 3, NULL, NULL);
CREATE TABLE empty_t (x int4, y text);
