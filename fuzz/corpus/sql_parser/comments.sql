/* multi
line */ SELECT -- one line
 * FROM # hash
 t /* unterminated